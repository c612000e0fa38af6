// Splitting addresses into components, walking them with the cursor, and
// copying a component into a caller's fixed buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "osc/PathComponents.h"

namespace {

// Splits addresses with PathComponents_parse and walks the result with the cursor that
// PathComponents_nextComponent moves. After a parse the cursor stands before the first component,
// so a step has to come before any compare or copy. Components point into the parsed text, which
// must stay alive and unchanged while they are in use. The tests often parse again with the same
// object, which replaces the earlier components.
struct ComponentsDeleter {
    void operator()(PathComponents* components) const { PathComponents_destroy(components); }
};
using ComponentsPtr = std::unique_ptr<PathComponents, ComponentsDeleter>;

// Rewinds first, so the outcome does not depend on where the cursor stood, and leaves it on the
// last component. Names longer than 63 characters would come back cut to the local buffer.
std::vector<std::string> walk(PathComponents* components) {
    std::vector<std::string> seen;
    PathComponents_resetComponentIterator(components);
    while (PathComponents_nextComponent(components) == 1) {
        char name[64];
        PathComponents_currentComponent(components, name, sizeof name);
        seen.emplace_back(name);
    }
    return seen;
}

struct SplitCase {
    const char* text;
    std::vector<std::string> components;
};

TEST(PathComponents, SplitsAtEverySlash) {
    // A component starts after each slash, except when nothing follows the last one. So "/a//b"
    // has an empty one in the middle, "//" has one empty one, and "/a/b/" gains nothing from its
    // final slash. Text before the first slash is dropped: "piano/event" gives only "event".
    const SplitCase cases[] = {
        {"/new", {"new"}},
        {"/piano/setup/initialize", {"piano", "setup", "initialize"}},
        {"/", {}},
        {"", {}},
        {"piano/event", {"event"}},
        {"/a//b", {"a", "", "b"}},
        {"/a/b/", {"a", "b"}},
        {"//", {""}},
        {"no slash at all", {}},
    };
    ComponentsPtr components(PathComponents_init());
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PathComponents_parse(components.get(), c.text), static_cast<int32_t>(c.components.size()));
        EXPECT_EQ(PathComponents_count(components.get()), static_cast<int32_t>(c.components.size()));
        EXPECT_EQ(walk(components.get()), c.components);
        // Components point into the text, never copy it.
        if (!c.components.empty()) {
            // For "piano/event" this is offset 6, the character after the first slash.
            EXPECT_EQ(components->first->start, std::strchr(c.text, '/') + 1);
        }
    }
}

TEST(PathComponents, CursorStaysOnTheLastComponent) {
    ComponentsPtr components(PathComponents_init());
    PathComponents_parse(components.get(), "/a/b");
    EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components.get(), "a"), 0) << "no current component yet";
    EXPECT_EQ(PathComponents_nextComponent(components.get()), 1);
    EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components.get(), "a"), 1);
    EXPECT_EQ(PathComponents_nextComponent(components.get()), 1);
    EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components.get(), "b"), 1);
    // A step past the end returns 0 and leaves the cursor alone, so "b" still matches afterwards.
    EXPECT_EQ(PathComponents_nextComponent(components.get()), 0);
    EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components.get(), "b"), 1);
    PathComponents_resetComponentIterator(components.get());
    EXPECT_EQ(PathComponents_nextComponent(components.get()), 1);
    EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components.get(), "a"), 1);

    PathComponents_parse(components.get(), "/");
    EXPECT_EQ(PathComponents_nextComponent(components.get()), 0);
    // With no components there is no current one, and that does not even equal the empty name. An
    // empty component, in contrast, does.
    EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components.get(), ""), 0);
}

TEST(PathComponents, ComparisonIsWholeComponentAndCaseSensitive) {
    struct Compare {
        const char* component;
        const char* name;
        int equal;
    };
    const Compare cases[] = {
        {"event", "event", 1}, {"event_string", "event", 0}, {"event", "event_string", 0}, {"times", "time", 0},
        {"Time", "time", 0},   {"", "", 1},                  {"", "a", 0},                 {"a", "", 0},
    };
    ComponentsPtr components(PathComponents_init());
    for (const Compare& c : cases) {
        SCOPED_TRACE(std::string(c.component) + " vs " + c.name);
        // The tail makes the tested component end at a slash and not at the end of the string, so
        // the comparison has to respect its length. It also makes the empty case real: "//tail"
        // starts with an empty component, while "/" alone has none.
        const std::string address = std::string("/") + c.component + "/tail";
        PathComponents_parse(components.get(), address.c_str());
        ASSERT_EQ(PathComponents_nextComponent(components.get()), 1);
        EXPECT_EQ(PathComponents_isEqualToCurrentComponent(components.get(), c.name), c.equal);
    }
}

TEST(PathComponents, CopyIsCutToTheBufferAndAlwaysTerminated) {
    const std::string longName(100, 'n');
    const std::string address = "/" + longName + "/" + std::string(63, 'm');
    ComponentsPtr components(PathComponents_init());
    PathComponents_parse(components.get(), address.c_str());

    // Before the first component nothing is written.
    char untouched[8];
    std::memset(untouched, '#', sizeof untouched);
    PathComponents_currentComponent(components.get(), untouched, sizeof untouched);
    // Built with an explicit length, because the untouched buffer has no closing zero.
    EXPECT_EQ(std::string(untouched, sizeof untouched), std::string(8, '#'));

    ASSERT_EQ(PathComponents_nextComponent(components.get()), 1);
    struct Copy {
        int32_t bufferSize;
        std::string expected;
    };
    // One byte is kept for the zero, so 64 gives 63 characters, 2 gives one and 1 gives an empty
    // string. 101 is the smallest size that holds all 100 characters.
    const Copy copies[] = {{64, std::string(63, 'n')}, {101, longName}, {200, longName}, {2, "n"}, {1, ""}};
    for (const Copy& copy : copies) {
        SCOPED_TRACE(copy.bufferSize);
        // Exactly the given size on the heap: ASan reports a write past it.
        std::unique_ptr<char[]> buffer(new char[copy.bufferSize]);
        PathComponents_currentComponent(components.get(), buffer.get(), copy.bufferSize);
        EXPECT_EQ(std::string(buffer.get()), copy.expected);
    }
    char nothing = '#';
    // A size of 0 leaves no room even for the closing zero, so nothing may be written.
    PathComponents_currentComponent(components.get(), &nothing, 0);
    EXPECT_EQ(nothing, '#');

    ASSERT_EQ(PathComponents_nextComponent(components.get()), 1);
    char name[64];
    PathComponents_currentComponent(components.get(), name, sizeof name);
    EXPECT_EQ(std::string(name), std::string(63, 'm')) << "63 characters fit a 64-byte buffer whole";
}

TEST(PathComponents, ResetReleasesComponentsAndParseReplacesThem) {
    ComponentsPtr components(PathComponents_init());
    EXPECT_EQ(PathComponents_count(components.get()), 0);
    EXPECT_EQ(PathComponents_nextComponent(components.get()), 0);
    PathComponents_parse(components.get(), "/x/y/z");
    PathComponents_nextComponent(components.get());
    PathComponents_reset(components.get());
    EXPECT_EQ(PathComponents_count(components.get()), 0);
    // The fields are read directly to show that the reset drops the list and the cursor, not just
    // the count.
    EXPECT_EQ(components->first, nullptr);
    EXPECT_EQ(components->cursor, nullptr);
    EXPECT_EQ(PathComponents_nextComponent(components.get()), 0);
    // A second split without a reset in between releases the first one's
    // nodes (LeakSanitizer would report them).
    PathComponents_parse(components.get(), "/one/two");
    // The return value counts the new components only; adding to the earlier split would give 3.
    EXPECT_EQ(PathComponents_parse(components.get(), "/three"), 1);
    EXPECT_EQ(walk(components.get()), std::vector<std::string>{"three"});
}

}  // namespace
