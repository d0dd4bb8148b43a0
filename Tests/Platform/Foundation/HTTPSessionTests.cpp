/*
 * Tests HTTPSession against a local FakeModelHub. Proxy environment variables are ignored, and
 * explicit ProxySettings apply only to their own scheme. download streams into a file in a given
 * folder, reports progress, and removes the file unless it is committed. Truncated bodies and file
 * URLs raise HTTPError. URLTests covers checking URL text, percent-encoding paths, and reading
 * host and port from absolute URLs.
 */
#include "Platform/Foundation/HTTPSession.hpp"

#include <gtest/gtest.h>

#include "Platform/Foundation/URL.hpp"
#include "Support/FakeModelHub.hpp"
#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::FakeModelHub;
using tallowin::test::ScopedEnvironment;
using tallowin::test::TemporaryDirectory;

TEST(HTTPSessionTests, proxyEnvironmentIsIgnoredWithoutExplicitSettings) {
    FakeModelHub hub;
    hub.addFile("o/r", "a.txt", "direct");
    // Both variables point at port 1 on loopback, where a connection fails, so honouring either
    // would break the request.
    ScopedEnvironment http("http_proxy", "http://127.0.0.1:1");
    ScopedEnvironment all("ALL_PROXY", "http://127.0.0.1:1");
    const HTTPSession session;
    const auto [body, response] = session.data({hub.baseURL() + "/o/r/resolve/main/a.txt", 5.0, {}});
    EXPECT_EQ(body, "direct");
    EXPECT_EQ(response.statusCode, 200);

    // An explicit proxy is used for its scheme only.
    const HTTPSession proxied(HTTPSessionConfiguration{ProxySettings{ProxyEndpoint{"127.0.0.1", 1}, std::nullopt}});
    // A proxy in the first slot is not used for this http URL, so the request still goes straight
    // to the hub.
    EXPECT_EQ(proxied.data({hub.baseURL() + "/o/r/resolve/main/a.txt", 5.0, {}}).first, "direct");
    const HTTPSession plainProxied(HTTPSessionConfiguration{ProxySettings{std::nullopt, ProxyEndpoint{"127.0.0.1", 1}}});
    // A proxy in the second slot is used for http, and the unreachable port makes the request
    // fail.
    EXPECT_THROW(plainProxied.data({hub.baseURL() + "/o/r/resolve/main/a.txt", 5.0, {}}), HTTPError);
}

TEST(HTTPSessionTests, downloadReportsBytesAndRemovesItsFileOnFailure) {
    FakeModelHub hub;
    TemporaryDirectory folder;
    FakeModelHub::Response slow;
    slow.body = std::string(400, 'b');
    slow.chunkDelay = std::chrono::milliseconds(5);
    slow.chunkSize = 100;
    // The hub sends 400 bytes in 100-byte chunks with 5 ms pauses, so progress can arrive over
    // several calls.
    hub.script("/slow", slow);
    std::vector<std::int64_t> written;
    {
        auto [file, response] = HTTPSession().download({hub.baseURL() + "/slow", 5.0, {}}, folder.path(),
                                                       [&](std::int64_t bytes, std::int64_t expected) {
                                                           written.push_back(bytes);
                                                           // The expected total comes from the response and
                                                           // stays 400 in every call.
                                                           EXPECT_EQ(expected, 400) << bytes;
                                                       });
        // The file exists while its holder lives; leaving this block destroys the holder.
        EXPECT_EQ(std::filesystem::file_size(file.path()), 400U);
        EXPECT_EQ(file.path().parent_path(), folder.path());
    }
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_FALSE(written.empty());  // how many depends on how the chunks arrive
    EXPECT_EQ(written.back(), 400);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));  // not committed: removed

    FakeModelHub::Response cut;
    cut.body = std::string(400, 'c');
    // The hub stops after 10 of the 400 body bytes; the download must throw and leave no partial
    // file.
    cut.truncateAfter = 10;
    hub.script("/cut", cut);
    EXPECT_THROW(HTTPSession().download({hub.baseURL() + "/cut", 5.0, {}}, folder.path()), HTTPError);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    // Only network schemes are fetched; a file URL is refused.
    EXPECT_THROW(HTTPSession().data({"file:///etc/hostname", 5.0, {}}), HTTPError);
}

TEST(URLTests, validationAndPathEncoding) {
    EXPECT_TRUE(isValidURLText("https://hub.test/a/b%20c?x=1"));
    EXPECT_TRUE(isValidURLText("/api/models/o/r/tree/main"));
    EXPECT_FALSE(isValidURLText("https://hub.test/a b"));
    // A % not followed by two hex digits is invalid.
    EXPECT_FALSE(isValidURLText("https://hub.test/%g1"));
    // Raw non-ASCII bytes are invalid, while their percent-escaped form would pass.
    EXPECT_FALSE(isValidURLText("https://hub.test/\xC3\xA9"));
    // Space becomes %20 and % becomes %25, while + and / are kept. The two UTF-8 bytes of é become
    // %C3%A9.
    EXPECT_EQ(percentEncodePath("dir/a b%+é.json"), "dir/a%20b%25+%C3%A9.json");
    // User and password before @ are skipped when taking the host.
    const std::optional<URLComponents> parts = parseAbsoluteURL("http://user:pw@proxy.test:3128");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "proxy.test");
    EXPECT_EQ(parts->port, 3128);
    // With no explicit port, port is empty rather than a scheme default.
    EXPECT_FALSE(parseAbsoluteURL("http://proxy.test")->port);
}

}  // namespace
}  // namespace sonoscribe
