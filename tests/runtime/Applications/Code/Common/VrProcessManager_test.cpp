/*
 * Checks the process manager and its helpers: the environment table, splitting and building
 * command lines, the search for executables, the shared manager instance and the cached current
 * process. The first groups are tables of inputs and expected results. The later ones depend on
 * state of the whole process, namely PATH, the current folder and the instance holder, so they
 * restore it or start by clearing it, and one of them must run before others touch the holder.
 */
#include "VrProcessManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "VrDirectory.h"
#include "VrMacProcessManager.h"
#include "VrRuntimeInit.h"
#include "VrTestSupport.h"

namespace {

// Turns the strings into standard ones, so a whole list can be compared and printed by gtest in
// one step.
std::vector<std::string> texts(const std::list<VrString>& list) {
    std::vector<std::string> out;
    for (const VrString& s : list) out.push_back(s.c_str());
    return out;
}

TEST(VrProcessEnvironment, SetFromTextTable) {
    // The first '=' splits the text, so "A=b=c" gives "A" and "b=c". A null name in a row means
    // that the text is refused.
    struct {
        const char* text;
        VrResultCode code;
        const char* name;
        const char* value;
    } cases[] = {
        {"A=b=c", VrError::eNoError, "A", "b=c"},
        {"A=", VrError::eNoError, "A", ""},
        {"PATH=/bin:/usr/bin", VrError::eNoError, "PATH", "/bin:/usr/bin"},
        {"=x", VrError::eBadFormat, NULL, NULL},
        {"AB", VrError::eBadFormat, NULL, NULL},
        {"A B=x", VrError::eBadFormat, NULL, NULL},
        {"A\t=x", VrError::eBadFormat, NULL, NULL},
        {NULL, VrError::eBadParameter, NULL, NULL},
    };
    for (auto& c : cases) {
        VrProcessEnvironment environment;
        EXPECT_EQ(c.code, environment.setFromText(c.text).getCode()) << (c.text ? c.text : "(null)");
        std::list<VrString> names;
        environment.getNames(names);
        // A refused text must leave the table empty, not half filled.
        if (c.name == NULL) {
            EXPECT_TRUE(names.empty());
            continue;
        }
        VrString value;
        ASSERT_EQ(VrError::eNoError, environment.getValue(c.name, value).getCode());
        EXPECT_STREQ(c.value, value.c_str());
    }
}

// Names are ordered by byte value, so "B" (66) comes before "a" (97) and "b" (98), and names
// differing in case are separate. Setting "b" again replaces its value.
TEST(VrProcessEnvironment, OrderedCaseSensitiveTable) {
    VrProcessEnvironment environment;
    environment.setValue("b", "2");
    environment.setValue("B", "1");
    environment.setValue("a", "0");
    environment.setValue("b", "3");
    std::list<VrString> strings, names;
    EXPECT_EQ(VrError::eNoError, environment.toStrings(strings).getCode());
    EXPECT_EQ((std::vector<std::string>{"B=1", "a=0", "b=3"}), texts(strings));
    environment.getNames(names);
    EXPECT_EQ((std::vector<std::string>{"B", "a", "b"}), texts(names));

    VrString value("untouched");
    // A failed lookup leaves the caller's value alone. Removing the unknown "A" still succeeds and
    // must not take "a" with it.
    EXPECT_EQ(VrError::eNotFound, environment.getValue("A", value).getCode());
    EXPECT_STREQ("untouched", value.c_str());
    EXPECT_EQ(VrError::eNoError, environment.removeValue("A").getCode());
    EXPECT_EQ(VrError::eNoError, environment.removeValue("a").getCode());
    EXPECT_EQ(VrError::eNotFound, environment.getValue("a", value).getCode());
}

TEST(SplitCommandLine, Table) {
    // Quotes group blanks and are dropped when they open a word; inside a word they stay as text
    // but still hold it together, so x"y z"w is one argument. A quote left open runs to the end of
    // the line.
    struct {
        const char* line;
        VrResultCode code;
        const char* program;
        std::vector<std::string> arguments;
    } cases[] = {
        {"\"/Applications/My App/run\" -x \"a b\"", VrError::eNoError, "/Applications/My App/run", {"-x", "a b"}},
        {"  prog\ta\n b  ", VrError::eNoError, "prog", {"a", "b"}},
        {"prog \"unclosed arg", VrError::eNoError, "prog", {"unclosed arg"}},
        {"prog x\"y z\"w", VrError::eNoError, "prog", {"x\"y z\"w"}},
        // Bytes of 128 and more are text, not separators.
        {"/tmp/caf\xc3\xa9 \xc3\xa0", VrError::eNoError, "/tmp/caf\xc3\xa9", {"\xc3\xa0"}},
        {"", VrError::eBadFormat, "", {}},
        {" \t\r\n", VrError::eBadFormat, "", {}},
    };
    for (auto& c : cases) {
        VrString program;
        std::list<VrString> arguments;
        // An old entry in the list shows that the call clears it, also for the lines it refuses.
        arguments.push_back("stale");
        EXPECT_EQ(c.code, splitCommandLine(c.line, program, arguments).getCode()) << c.line;
        EXPECT_STREQ(c.program, program.c_str()) << c.line;
        EXPECT_EQ(c.arguments, texts(arguments)) << c.line;
    }
}

TEST(MakeCommandLine, QuotesProgramsWithBlanksControlOrHighBytes) {
    VrMacProcessManager manager;
    // The program is quoted as soon as it holds a blank, a control character or a byte of 128 or
    // more. The arguments text is added as it is, and the separating blank stays even when that
    // text is empty.
    struct {
        const char* program;
        const char* arguments;
        const char* line;
    } cases[] = {
        {"/bin/ls", "-l /tmp", "/bin/ls -l /tmp"},
        {"/My Apps/run", "-x", "\"/My Apps/run\" -x"},
        {"/bin/ls", "", "/bin/ls "},
        {"/tmp/caf\xc3\xa9", "a", "\"/tmp/caf\xc3\xa9\" a"},
        {"/bin/a\tb", "x", "\"/bin/a\tb\" x"},
    };
    for (auto& c : cases) {
        VrString out;
        EXPECT_EQ(VrError::eNoError, manager.makeCommandLine(c.program, c.arguments, out).getCode());
        EXPECT_STREQ(c.line, out.c_str());
    }
    // List items are joined by blanks without quotes, so "a b" and "c" can no longer be told apart
    // from three arguments in the result.
    std::list<VrString> arguments = {"a b", "c"};
    VrString out;
    EXPECT_EQ(VrError::eNoError, manager.makeCommandLine("/bin/echo", arguments, out).getCode());
    EXPECT_STREQ("/bin/echo a b c", out.c_str());
}

// The tests change PATH and the current folder, which the whole process shares, so both are saved
// before each test and put back after it.
class FindExecutable : public testing::Test {
protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        // An unset PATH is not the same as an empty one, so TearDown needs to know which it was.
        _hadPath = path != NULL;
        // Copied at once, because the pointer from getenv may not outlive a later setenv.
        if (_hadPath) _savedPath = path;
        VrDirectory::getCurrent(_savedCurrent);
    }
    void TearDown() override {
        if (_hadPath)
            setenv("PATH", _savedPath.c_str(), 1);
        else
            unsetenv("PATH");
        VrDirectory::setCurrent(_savedCurrent);
    }
    bool _hadPath = false;
    std::string _savedPath;
    VrString _savedCurrent;
};

TEST_F(FindExecutable, SearchesPathThenCurrentFolder) {
    vrtest::TempDir first, second, current;
    std::ofstream(second.file("tool")) << "x";
    std::ofstream(current.file("local")) << "x";  // readable, not executable
    // The list has a folder without the tool, an empty item and a folder with a closing slash. The
    // result must still be the plain path in the second folder, with no doubled slash.
    setenv("PATH", (first.path() + "::" + second.path() + "/").c_str(), 1);
    VrDirectory::setCurrent(current.path().c_str());

    auto manager = std::make_shared<VrMacProcessManager>();
    VrString path;
    EXPECT_EQ(VrError::eNoError, manager->findExecutable("tool", path, true, false).getCode());
    EXPECT_EQ(second.file("tool"), path.c_str());
    // The file is in the current folder, yet the empty item in PATH does not stand for that
    // folder; it is searched when the last argument asks for it.
    EXPECT_EQ(VrError::eNotFound, manager->findExecutable("local", path, true, false).getCode());
    ASSERT_EQ(VrError::eNoError, manager->findExecutable("local", path, false, true).getCode());
    EXPECT_EQ(VrStatus::eYes, path.endsWith("/local"));
    EXPECT_EQ(VrError::eNotFound, manager->findExecutable("tool", path, false, false).getCode());

    unsetenv("PATH");
    // Without PATH the variable spelled "Path" is used instead; once that is gone too, the search
    // ends in eNotFound.
    setenv("Path", second.path().c_str(), 1);
    EXPECT_EQ(VrError::eNoError, manager->findExecutable("tool", path, true, false).getCode());
    unsetenv("Path");
    EXPECT_EQ(VrError::eNotFound, manager->findExecutable("tool", path, true, false).getCode());
}

// Before any other test touches the holder: the runtime initialisers make the manager and
// their shut-down releases it.
TEST(VrProcessManager, MadeByTheRuntimeInitialisers) {
    EXPECT_FALSE(VrProcessManager::getInstance());
    {
        // The inner block ends the initialiser's life, and with it the manager's, before the last
        // check.
        vrrt::CRuntimeInit init;
        ASSERT_EQ(VrError::eNoError, init.initResult().getCode());
        auto manager = VrProcessManager::getInstance();
        ASSERT_TRUE(manager);
        EXPECT_EQ(getpid(), manager->getCurrentProcessId());
    }
    EXPECT_FALSE(VrProcessManager::getInstance());
}

TEST(VrProcessManager, SingletonLifecycle) {
    // Another reference may have made it already (the runtime initialisers); start from none.
    VrProcessManager::shutdown();
    EXPECT_FALSE(VrProcessManager::getInstance());
    EXPECT_EQ(VrError::eNotInitialized, VrProcessManager::shutdown().getCode());
    EXPECT_EQ(VrError::eNoError, VrProcessManager::init().getCode());
    auto first = VrProcessManager::getInstance();
    ASSERT_TRUE(first);
    // A second init succeeds and keeps the instance, so pointers handed out earlier still match.
    EXPECT_EQ(VrError::eNoError, VrProcessManager::init().getCode());
    EXPECT_EQ(first, VrProcessManager::getInstance());
    EXPECT_EQ(getpid(), first->getCurrentProcessId());
    EXPECT_EQ(VrError::eNoError, VrProcessManager::shutdown().getCode());
    // Shutdown empties the holder while first still owns the manager, which must go on working
    // below.
    EXPECT_FALSE(VrProcessManager::getInstance());
    // A holder of the pointer keeps the manager alive.
    std::shared_ptr<vrrt::IProcess> current;
    EXPECT_EQ(VrError::eNoError, first->getCurrentProcess(current).getCode());
}

TEST(VrProcessManager, CurrentProcessIsCachedWhileHeld) {
    auto manager = std::make_shared<VrMacProcessManager>();
    std::shared_ptr<vrrt::IProcess> a, b, c;
    ASSERT_EQ(VrError::eNoError, manager->getCurrentProcess(a).getCode());
    ASSERT_EQ(VrError::eNoError, manager->getCurrentProcess(b).getCode());
    EXPECT_EQ(a, b);
    // Opening our own pid gives the same cached object as asking for the current process.
    ASSERT_EQ(VrError::eNoError, manager->openProcess(getpid(), c).getCode());
    EXPECT_EQ(a, c);
    // Each of the three shares the object, so all must let go before the next request has to make
    // a new one.
    a.reset();
    b.reset();
    c.reset();
    ASSERT_EQ(VrError::eNoError, manager->getCurrentProcess(a).getCode());
    EXPECT_EQ(getpid(), a->getId());
}

}  // namespace
