#pragma once
// Variables register before main, so a test stands in for the environment by writing that layer; the file,
// environment and runtime layers of every variable in `touched` (env() adds its own) are cleared again
// afterwards, and log lines are collected for matching.
#include "log_capture.h"
#include "temp_dir.h"

#include "tallow/cvar.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zentrix::test {

class ConfigLayers : public ::testing::Test {
protected:
    void SetUp() override {
        log.emplace();
        temp.emplace("zentrix-config");
        dir = temp->path();
    }
    void TearDown() override {
        for (auto* var : touched) {
            var->clear(tallow::cvar::Layer::file);
            var->clear(tallow::cvar::Layer::environment);
            var->clear(tallow::cvar::Layer::runtime);
        }
        log.reset();
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        temp.reset();
    }
    void env(const char* name, const char* value) {
        auto* var = tallow::cvar::find(name);
        ASSERT_NE(var, nullptr) << name;
        ASSERT_TRUE(var->apply(value, tallow::cvar::Layer::environment)) << name << "=" << value;
        touched.push_back(var);
    }
    int count(const std::string& needle) const { return static_cast<int>(log->count(needle)); }
    std::vector<std::string> lines() const { return log->lines; }
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::optional<LogCapture> log;
    std::optional<TempDir> temp;
    std::vector<tallow::cvar::VarBase*> touched;
    std::filesystem::path dir;
};

// One registered variable as its declaration gives it: the type is 'b' (bool), 'l' (long), 'd' (double)
// or 't' (text); `env` is null where the environment name is the registered one.
struct Declared {
    const char* name;
    char type;
    const char* defaults;
    bool saved;
    const char* env = nullptr;
};

inline void expectDeclared(const Declared& d) {
    SCOPED_TRACE(d.name);
    tallow::cvar::VarBase* var = tallow::cvar::find(d.name);
    ASSERT_NE(var, nullptr);
    const char type = dynamic_cast<tallow::cvar::Var<bool>*>(var)          ? 'b'
                      : dynamic_cast<tallow::cvar::Var<long>*>(var)        ? 'l'
                      : dynamic_cast<tallow::cvar::Var<double>*>(var)      ? 'd'
                      : dynamic_cast<tallow::cvar::Var<std::string>*>(var) ? 't'
                                                                           : '?';
    EXPECT_EQ(type, d.type);
    EXPECT_EQ(var->layer_string(tallow::cvar::Layer::defaults), d.defaults);
    EXPECT_EQ(var->run_only(), !d.saved);
    EXPECT_EQ(var->env_name(), d.env ? d.env : d.name);
}

} // namespace zentrix::test
