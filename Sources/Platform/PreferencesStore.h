// A per-user key-value store with typed values. Reads return nothing when the
// key is absent or its value cannot be read as the asked type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    virtual bool contains(const std::string& key) const = 0;
    virtual std::optional<int64_t> integer(const std::string& key) const = 0;
    virtual std::optional<double> real(const std::string& key) const = 0;
    virtual std::optional<bool> boolean(const std::string& key) const = 0;
    virtual std::optional<std::string> string(const std::string& key) const = 0;

    virtual void setInteger(const std::string& key, int64_t value) = 0;
    virtual void setReal(const std::string& key, double value) = 0;
    virtual void setBoolean(const std::string& key, bool value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
};

class InMemoryPreferencesStore final : public PreferencesStore {
public:
    using Value = std::variant<int64_t, double, bool, std::string>;

    bool contains(const std::string& key) const override;
    std::optional<int64_t> integer(const std::string& key) const override;
    std::optional<double> real(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    std::optional<std::string> string(const std::string& key) const override;

    void setInteger(const std::string& key, int64_t value) override;
    void setReal(const std::string& key, double value) override;
    void setBoolean(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;

    // For tests: the raw stored value (set without counting a write), and
    // how often each key was written through the typed setters.
    std::optional<Value> value(const std::string& key) const;
    void setValue(const std::string& key, Value value);
    int writes(const std::string& key) const;
    void remove(const std::string& key);

private:
    void write(const std::string& key, Value value);

    std::map<std::string, Value> values_;
    std::map<std::string, int> writes_;
};
