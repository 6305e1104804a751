/*
 * Checks how an in-memory preferences store keeps values under string keys and reads them back as
 * integer, real, boolean or string. Each test builds its own store, writes through the typed
 * setters or setValue, then reads through optional-returning getters, where nullopt means that
 * nothing readable as that type is there. A table covers conversions between stored and requested
 * types. The remaining tests cover NaN, write counts and removal.
 */
#include "PreferencesStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An absent key gives nullopt, not 0, false or an empty string, so a caller can tell a missing
// setting from one stored with such a value.
TEST(Preferences, AbsentKeyReadsNothing) {
    InMemoryPreferencesStore store;
    EXPECT_FALSE(store.contains("settings.sampleRate"));
    EXPECT_EQ(store.integer("settings.sampleRate"), std::nullopt);
    EXPECT_EQ(store.real("settings.sampleRate"), std::nullopt);
    EXPECT_EQ(store.boolean("settings.sampleRate"), std::nullopt);
    EXPECT_EQ(store.string("settings.sampleRate"), std::nullopt);
}

TEST(Preferences, EachTypeReadsBackAsWritten) {
    InMemoryPreferencesStore store;
    store.setInteger("settings.sampleRate", 192000);
    store.setInteger("settings.channel", -3);
    store.setReal("settings.amplitude", 0.85);
    store.setBoolean("settings.reversed", false);
    store.setString("settings.deviceName", "USB Audio \"Pro\" ünïcode");
    // An empty string is still a stored value: it reads back as "" and contains() reports the key.
    store.setString("empty", "");

    EXPECT_EQ(store.integer("settings.sampleRate"), 192000);
    EXPECT_EQ(store.integer("settings.channel"), -3);
    EXPECT_EQ(store.real("settings.amplitude"), 0.85);
    EXPECT_EQ(store.boolean("settings.reversed"), false);
    EXPECT_EQ(store.string("settings.deviceName"), "USB Audio \"Pro\" ünïcode");
    EXPECT_EQ(store.string("empty"), "");
    EXPECT_TRUE(store.contains("empty"));
    // The trailing space makes this a different key, so nothing is trimmed on lookup.
    EXPECT_EQ(store.integer(std::string("settings.sampleRate ")), std::nullopt) << "keys match exactly";
}

// One stored value and what each getter must return for it; nullopt in a column means the value
// cannot be read as that type.
struct ReadCase {
    const char* what;
    InMemoryPreferencesStore::Value stored;
    std::optional<int64_t> integer;
    std::optional<double> real;
    std::optional<bool> boolean;
    std::optional<std::string> string;
};

TEST(Preferences, ReadsAcrossTypes) {
    // Reals truncate toward zero, so -3.9 reads as integer -3, while 1e19 exceeds the int64_t
    // maximum of about 9.22e18 and reads as nullopt. The largest integer, 2^63 - 1, has no exact
    // double and reads as 2^63. A string must be numeric as a whole: "2.5" gives integer 2, but
    // "12abc" gives no number. Numbers never read as strings.
    const ReadCase cases[] = {
        {"integer", int64_t{5}, 5, 5.0, true, std::nullopt},
        {"integer zero", int64_t{0}, 0, 0.0, false, std::nullopt},
        {"largest integer", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 9.2233720368547758e18,
         true, std::nullopt},
        {"double truncated", 3.9, 3, 3.9, true, std::nullopt},
        {"negative double truncated toward zero", -3.9, -3, -3.9, true, std::nullopt},
        {"double zero", 0.0, 0, 0.0, false, std::nullopt},
        {"double too large for an integer", 1e19, std::nullopt, 1e19, true, std::nullopt},
        {"infinite double", -kInf, std::nullopt, -kInf, true, std::nullopt},
        {"bool", true, 1, 1.0, true, std::nullopt},
        {"numeric string", std::string("42"), 42, 42.0, std::nullopt, "42"},
        {"fractional string", std::string("2.5"), 2, 2.5, std::nullopt, "2.5"},
        {"word", std::string("abc"), std::nullopt, std::nullopt, std::nullopt, "abc"},
        {"number followed by text", std::string("12abc"), std::nullopt, std::nullopt, std::nullopt, "12abc"},
        {"empty string", std::string(""), std::nullopt, std::nullopt, std::nullopt, ""},
        {"true string", std::string("true"), std::nullopt, std::nullopt, true, "true"},
        {"zero string", std::string("0"), 0, 0.0, false, "0"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        InMemoryPreferencesStore store;
        store.setValue("k", c.stored);
        EXPECT_TRUE(store.contains("k"));
        EXPECT_EQ(store.integer("k"), c.integer);
        EXPECT_EQ(store.real("k"), c.real);
        EXPECT_EQ(store.boolean("k"), c.boolean);
        EXPECT_EQ(store.string("k"), c.string);
    }
}

// Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ could not match it;
// isnan checks it instead. The text "nan" must behave like a stored NaN.
TEST(Preferences, NaNIsAnUnreadableIntegerOrBoolButReadsAsNaN) {
    for (const InMemoryPreferencesStore::Value& stored : {InMemoryPreferencesStore::Value(kNaN),
                                                         InMemoryPreferencesStore::Value(std::string("nan"))}) {
        InMemoryPreferencesStore store;
        store.setValue("settings.amplitude", stored);
        EXPECT_EQ(store.integer("settings.amplitude"), std::nullopt);
        EXPECT_EQ(store.boolean("settings.amplitude"), std::nullopt);
        const auto real = store.real("settings.amplitude");
        // Stops the test here if the optional is empty, since the next line dereferences it.
        ASSERT_TRUE(real.has_value());
        EXPECT_TRUE(std::isnan(*real));
    }
}

// The count belongs to the key, not to the type or to a change of value: 0.5, 0.5 again and then
// integer 1 make three writes. setValue leaves the count at 0, so a test can arrange state without
// disturbing it.
TEST(Preferences, WritesAreCountedPerKeyIncludingUnchangedValues) {
    InMemoryPreferencesStore store;
    store.setReal("settings.amplitude", 0.5);
    store.setReal("settings.amplitude", 0.5);
    store.setInteger("settings.amplitude", 1);
    store.setBoolean("settings.reversed", true);
    store.setString("settings.deviceName", "Headphones");
    store.setValue("settings.channel", int64_t{3});  // arranged by a test, not written by the program

    EXPECT_EQ(store.writes("settings.amplitude"), 3);
    EXPECT_EQ(store.writes("settings.reversed"), 1);
    EXPECT_EQ(store.writes("settings.deviceName"), 1);
    EXPECT_EQ(store.writes("settings.channel"), 0);
    EXPECT_EQ(store.writes("settings.never"), 0);
    EXPECT_EQ(store.integer("settings.amplitude"), 1) << "the last write wins, whatever its type";
    EXPECT_EQ(store.value("settings.amplitude"), InMemoryPreferencesStore::Value(int64_t{1}));
}

TEST(Preferences, RemovedKeyIsAbsent) {
    InMemoryPreferencesStore store;
    store.setInteger("settings.channel", 10);
    store.remove("settings.channel");
    // Removing a key that was never written must be harmless.
    store.remove("settings.never");
    EXPECT_FALSE(store.contains("settings.channel"));
    EXPECT_EQ(store.integer("settings.channel"), std::nullopt);
}

}  // namespace
