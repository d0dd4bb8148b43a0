#include "Sonoscribe/ModelRegistry.hpp"

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"

namespace sonoscribe {
namespace {

using tallowin::test::ScopedEnvironment;

TEST(ModelRegistryTests, baseAddressPrecedence) {
    ScopedEnvironment registry("REGISTRY_URL", nullptr);
    ScopedEnvironment model("MODEL_REGISTRY_URL", nullptr);
    EXPECT_EQ(ModelRegistry::apiModels("Tindermoorlabs/x", "tree/main"),
              std::string(ModelRegistry::defaultBaseURL) + "/api/models/Tindermoorlabs/x/tree/main");

    ::setenv("MODEL_REGISTRY_URL", "http://mirror.test", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror.test");
    ::setenv("REGISTRY_URL", "http://first.test/", 1);
    EXPECT_EQ(ModelRegistry::baseURL(), "http://first.test/");
    // No normalisation of a doubled "/".
    EXPECT_EQ(ModelRegistry::resolveModel("o/r", "a/b.json"), "http://first.test//o/r/resolve/main/a/b.json");

    ::setenv("REGISTRY_URL", "", 1);  // present but empty still counts
    EXPECT_EQ(ModelRegistry::apiModels("o/r", "tree/main"), "/api/models/o/r/tree/main");

    ModelRegistry::setBaseURL("https://private.test");
    EXPECT_EQ(ModelRegistry::baseURL(), "https://private.test");
    EXPECT_EQ(ModelRegistry::apiDatasets("o/d", "tree/main"), "https://private.test/api/datasets/o/d/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("o/d", "x.bin"), "https://private.test/datasets/o/d/resolve/main/x.bin");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "https://private.test/datasets/o/d/resolve/main");
}

TEST(ModelRegistryTests, unparsableAddressFails) {
    ModelRegistry::setBaseURL("https://hub.test");
    try {
        ModelRegistry::resolveModel("o/r", "a file.json");
        FAIL() << "expected invalidURL";
    } catch (const ModelRegistry::Error& error) {
        EXPECT_EQ(error.url(), "https://hub.test/o/r/resolve/main/a file.json");
        EXPECT_STREQ(error.what(), "Invalid URL construction: https://hub.test/o/r/resolve/main/a file.json");
    }
    EXPECT_THROW(ModelRegistry::apiModels("o/r", "tree/main/%zz"), ModelRegistry::Error);
    EXPECT_NO_THROW(ModelRegistry::apiModels("o/r", "tree/main/%20"));
}

TEST(ModelRegistryTests, proxiesFromTheLowerCaseVariablesOnly) {
    ScopedEnvironment https("https_proxy", nullptr);
    ScopedEnvironment http("http_proxy", nullptr);
    ScopedEnvironment upper("HTTPS_PROXY", "http://ignored.test:1");
    EXPECT_FALSE(ModelRegistry::configureProxySettings());

    ::setenv("https_proxy", "http://user:secret@proxy.test:8443", 1);
    std::optional<ProxySettings> settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (ProxyEndpoint{"proxy.test", 8443}));
    EXPECT_FALSE(settings->http);

    ::setenv("http_proxy", "http://plain.test:3128", 1);
    settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->http, (ProxyEndpoint{"plain.test", 3128}));

    ::setenv("http_proxy", "http://user:secret@noport.test", 1);
    testing::internal::CaptureStderr();
    settings = ModelRegistry::configureProxySettings();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->https);
    EXPECT_FALSE(settings->http);
    EXPECT_NE(logged.find("[WARN] [Sonoscribe.ModelRegistry] Invalid HTTP proxy URL: http://***@noport.test"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("secret"), std::string::npos);
    EXPECT_FALSE(ModelRegistry::parseProxyURL("proxy.test:8080", "HTTP"));  // no scheme, no host
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://proxy.test:8080", "SOCKS"));
}

}  // namespace
}  // namespace sonoscribe
