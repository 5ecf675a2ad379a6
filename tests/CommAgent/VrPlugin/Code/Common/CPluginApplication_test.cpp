#include <gtest/gtest.h>

#include <unistd.h>

#include "PluginTestUtil.h"
#include "VrFileSpec.h"
#include "VrLog.h"

using namespace plugintest;

namespace {

std::string exeBaseName() {
    VrString exe;
    EXPECT_EQ(getExecutablePath(exe).getCode(), VrError::eNoError);
    return VrFileSpec::getPart(VrFileSpec::eBaseName, exe).c_str();
}

std::string appName() {
    const char* name = vrLogGetAppName();
    return name ? name : "";
}

}  // namespace

TEST(CPluginApplication, NoArguments) {
    AppScope scope;
    VrString value;
    EXPECT_EQ(scope.app->getCommandLineValue("File", value).getCode(), VrError::eNotFound);
    EXPECT_EQ(scope.app->getCommandLineValue("Index", value).getCode(), VrError::eNotFound);
    EXPECT_EQ(appName(), exeBaseName());
    EXPECT_FALSE(scope.app->isRunningAsService());
    EXPECT_EQ(CPluginApplication::getGlobal(), scope.app.get());
    // The process runs in its executable's folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    VrString exe;
    getExecutablePath(exe);
    VrString folder = VrFileSpec::getPart(VrFileSpec::eFolderPath, exe);
    EXPECT_EQ(std::string(cwd) + "/", folder.c_str());
}

TEST(CPluginApplication, OptionsTable) {
    struct Case {
        const char* line;
        std::string suffix;
        bool service;
    } cases[] = {
        {"Index=3", "_03", false},  {"Index=0", "", false},          {"Index=x", "", false},
        {"Index=12", "_12", false}, {"RunningAsService=yes", "", true}, {"RunningAsService=YES1", "", false},
        {"ModuleName=Mod&Index=2", "", false},
    };
    for (const Case& c : cases) {
        AppScope scope({c.line});
        std::string expectedName =
            std::string(c.line).find("ModuleName=Mod") == 0 ? "Mod_02" : exeBaseName() + c.suffix;
        EXPECT_EQ(appName(), expectedName) << c.line;
        EXPECT_EQ(scope.app->isRunningAsService(), c.service) << c.line;
    }
}

TEST(CPluginApplication, CommandLineInNameOrder) {
    AppScope scope({"b=2&a=1&c="});
    VrString line;
    EXPECT_EQ(scope.app->getCommandLine(line).getCode(), VrError::eNoError);
    EXPECT_STREQ(line.c_str(), "a=1&b=2");
    VrString value;
    EXPECT_EQ(scope.app->getCommandLineValue("b", value).getCode(), VrError::eNoError);
    EXPECT_STREQ(value.c_str(), "2");
    EXPECT_EQ(scope.app->getCommandLineValue("c", value).getCode(), VrError::eNotFound);
}

TEST(CPluginApplication, ReferenceCountAndQuit) {
    AppScope scope;
    CPluginApplication& app = *scope.app;
    EXPECT_FALSE(app.isQuitting());
    ASSERT_EQ(app.addRef().getCode(), VrError::eNoError);
    app.release();
    EXPECT_TRUE(app.isQuitting());
    VrResult r = app.addRef();
    EXPECT_EQ(r.getCode(), VrError::eBadStatus);
    EXPECT_EQ(app.getRefCount(), 0u);
}

TEST(CPluginApplication, RegistrantsLoadedAndShutDown) {
    AppScope scope;
    CPluginApplication& app = *scope.app;
    auto kept = std::make_shared<CPluginRegistrant<PlainPlugin>>("Kept", false, false);
    EXPECT_EQ(app.addPluginRegistrant(kept).getCode(), VrError::eNoError);
    EXPECT_EQ(app.addPluginRegistrant(nullptr).getCode(), VrError::eNoError);
    EXPECT_EQ(app.addPluginRegistrant(std::make_shared<CPluginRegistrant<PlainPlugin>>("Kept", false, false)).getCode(),
              VrError::eNoError);
    // Failed installs are logged; loading still succeeds.
    EXPECT_EQ(app.loadPlugins().getCode(), VrError::eNoError);
    std::shared_ptr<IPlugin> p;
    ASSERT_EQ(getPluginByName("Kept", p).getCode(), VrError::eNoError);
    std::weak_ptr<IPlugin> weak = p;
    p.reset();
    std::shared_ptr<VrDynamicThreadPool> pool = app.getThreadPool();
    EXPECT_EQ(app.getThreadPool(), pool);
    EXPECT_GT(pool->getWorkerCount(), 0u);
    EXPECT_EQ(app.setModuleFlags(true, false, true).getCode(), VrError::eNoError);
    EXPECT_EQ(app.shutdown().getCode(), VrError::eNoError);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(pool->getWorkerCount(), 0u);
}

TEST(CPluginApplication, NoApplication) {
    std::shared_ptr<IPlugin> p;
    ASSERT_EQ(CPluginApplication::getGlobal(), nullptr);
    EXPECT_EQ(getPluginByName("ServicesManager", p).getCode(), VrError::eUnexpected);
}
