/*
 * Keeps preferences in memory and converts a stored value to the type the caller asks for. The
 * typed getters take a copy through value() and test the variant's alternatives in turn; the
 * numeric ones leave text until last and parse it. The typed setters go through write(), which
 * also counts the write for its key, while setValue() stores without counting.
 */
#include "PreferencesStore.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

std::optional<int64_t> toInteger(double d) {
    // Truncated like a typed read would; values that do not fit are unreadable.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
        return std::nullopt;
    // The fraction is dropped towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(d);
}

std::optional<double> parseReal(const std::string& s) {
    double d = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be the number: "12abc" stops the parser early and is refused, as are
    // leading spaces. from_chars ignores the locale, so the decimal separator is always a point.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty())
        return std::nullopt;
    return d;
}

}  // namespace

bool InMemoryPreferencesStore::contains(const std::string& key) const {
    return values_.count(key) != 0;
}

std::optional<int64_t> InMemoryPreferencesStore::integer(const std::string& key) const {
    const auto v = value(key);
    if (!v)
        return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&*v))
        return *i;
    if (const auto* d = std::get_if<double>(&*v))
        return toInteger(*d);
    if (const auto* b = std::get_if<bool>(&*v))
        return *b ? 1 : 0;
    // Only text is left here, so std::get cannot throw. The text "3.7" parses as 3.7 and then
    // reads as 3.
    const auto parsed = parseReal(std::get<std::string>(*v));
    return parsed ? toInteger(*parsed) : std::nullopt;
}

std::optional<double> InMemoryPreferencesStore::real(const std::string& key) const {
    const auto v = value(key);
    if (!v)
        return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&*v))
        return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&*v))
        return *d;
    if (const auto* b = std::get_if<bool>(&*v))
        return *b ? 1.0 : 0.0;
    return parseReal(std::get<std::string>(*v));
}

std::optional<bool> InMemoryPreferencesStore::boolean(const std::string& key) const {
    const auto v = value(key);
    if (!v)
        return std::nullopt;
    if (const auto* b = std::get_if<bool>(&*v))
        return *b;
    if (const auto* i = std::get_if<int64_t>(&*v))
        return *i != 0;
    // NaN is neither zero nor a usable number, so it reads as nothing instead of true.
    if (const auto* d = std::get_if<double>(&*v))
        return std::isnan(*d) ? std::nullopt : std::optional<bool>(*d != 0.0);
    const std::string& s = std::get<std::string>(*v);
    // Text is matched exactly, not parsed: a stored integer 2 reads as true, but the text "2" or
    // "TRUE" reads as nothing.
    if (s == "true" || s == "1")
        return true;
    if (s == "false" || s == "0")
        return false;
    return std::nullopt;
}

std::optional<std::string> InMemoryPreferencesStore::string(const std::string& key) const {
    const auto v = value(key);
    if (!v)
        return std::nullopt;
    // Numbers and booleans are not formatted into text, so a stored 5 has no string reading.
    if (const auto* s = std::get_if<std::string>(&*v))
        return *s;
    return std::nullopt;
}

// The argument's type picks the variant's alternative, so a 1 stored here stays an integer and is
// distinct from setReal's 1.0.
void InMemoryPreferencesStore::setInteger(const std::string& key, int64_t value) {
    write(key, value);
}
void InMemoryPreferencesStore::setReal(const std::string& key, double value) {
    write(key, value);
}
void InMemoryPreferencesStore::setBoolean(const std::string& key, bool value) {
    write(key, value);
}
void InMemoryPreferencesStore::setString(const std::string& key, const std::string& value) {
    write(key, value);
}

std::optional<InMemoryPreferencesStore::Value> InMemoryPreferencesStore::value(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void InMemoryPreferencesStore::setValue(const std::string& key, Value value) {
    values_[key] = std::move(value);
}

void InMemoryPreferencesStore::write(const std::string& key, Value value) {
    values_[key] = std::move(value);
    // A new key's count starts from zero, and storing an equal value again still counts.
    writes_[key] += 1;
}

int InMemoryPreferencesStore::writes(const std::string& key) const {
    const auto it = writes_.find(key);
    return it == writes_.end() ? 0 : it->second;
}

// The write count stays, so writes() still reports earlier writes of a removed key.
void InMemoryPreferencesStore::remove(const std::string& key) {
    values_.erase(key);
}
