/*
 * Checks how an environment number becomes an upload base address and a tenant path. The fixture
 * points the preference store at a temporary folder, so a test can write a "BaseAddress" setting
 * that fileUploadEnvironment then reads back. One test covers the defaults and the first number
 * out of range, the other covers settings that replace a default or are refused.
 */
#include <gtest/gtest.h>

#include "FileUploadEnvironments.h"
#include "VrClearEntry.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"

namespace {

class FileUploadEnvironmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vrplatform::Preferences::shared().setRoots(dir.file("prefs-user"), dir.file("prefs-system"));
    }
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }
    void setBase(vruint32 environment, const char* value, vrint32 scope = 1) {
        VrString name;
        // The setting's name ends in the environment number: environment 3 reads "BaseAddress3".
        name.format("BaseAddress%u", environment);
        ASSERT_EQ(VrError::eNoError,
                  VrClearEntry(configurationRoot() + "/Upload/Service", scope).setString(name, value).getCode());
    }
    vrtest::TempDir dir;
};

TEST_F(FileUploadEnvironmentsTest, TenantsOfTheFourEnvironments) {
    const char* tenants[] = {"yemdev", "yemdev", "yem", "yem"};
    for (vruint32 env = 0; env < 4; ++env) {
        VrString base, path;
        ASSERT_EQ(VrError::eNoError, fileUploadEnvironment(env, base, path).getCode()) << env;
        EXPECT_EQ(std::string("/fileupload/tenants/") + tenants[env] + "/public/path/endpoint-legacy", path.c_str());
        EXPECT_EQ(0u, std::string(base.c_str()).find("https://")) << base.c_str();
        EXPECT_EQ(std::string::npos, std::string(base.c_str()).find('/', 8)) << base.c_str();
    }
    // Both start non-empty, so the empty strings below show that a refused number clears them.
    VrString base("x"), path("y");
    EXPECT_EQ(VrError::eBadIndex, fileUploadEnvironment(4, base, path).getCode());
    EXPECT_STREQ("", base.c_str());
    EXPECT_STREQ("", path.c_str());
}

TEST_F(FileUploadEnvironmentsTest, ASettingReplacesTheBaseAddressWhenItIsHostAndPortOnly) {
    setBase(0, "https://localhost:8443");
    setBase(3, "https://upload.example.net");
    VrString base, path;
    ASSERT_EQ(VrError::eNoError, fileUploadEnvironment(0, base, path).getCode());
    EXPECT_STREQ("https://localhost:8443", base.c_str());
    ASSERT_EQ(VrError::eNoError, fileUploadEnvironment(3, base, path).getCode());
    EXPECT_STREQ("https://upload.example.net", base.c_str());
    EXPECT_STREQ("/fileupload/tenants/yem/public/path/endpoint-legacy", path.c_str());

    // On the first pass base and path still hold environment 3's values, so the failing call must
    // clear them. An empty setting is refused too; it does not fall back to the default.
    for (const char* bad : {"http://localhost:8443", "https://localhost:8443/", "https://h/x?y", "localhost", ""}) {
        setBase(2, bad);
        EXPECT_EQ(VrError::eBadParameter, fileUploadEnvironment(2, base, path).getCode()) << bad;
        EXPECT_STREQ("", base.c_str());
        EXPECT_STREQ("", path.c_str());
    }
}

}  // namespace
