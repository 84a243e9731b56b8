#pragma once
// Variables register before main, so a test stands in for the environment by writing that layer; every
// layer a test wrote is cleared again afterwards, and log lines are collected for matching.
#include "tallow/cvar.h"
#include "tallow/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zentrix::test {

class ConfigLayers : public ::testing::Test {
protected:
    void SetUp() override {
        tallow::set_sink([this](tallow::Level, std::string_view line) { lines.emplace_back(line); });
        char tmpl[] = "/tmp/zentrix-config-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        for (auto* var : touched) {
            var->clear(tallow::cvar::Layer::file);
            var->clear(tallow::cvar::Layer::environment);
            var->clear(tallow::cvar::Layer::runtime);
        }
        tallow::set_sink({});
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        std::filesystem::remove_all(dir);
    }
    void env(const char* name, const char* value) {
        auto* var = tallow::cvar::find(name);
        ASSERT_NE(var, nullptr) << name;
        ASSERT_TRUE(var->apply(value, tallow::cvar::Layer::environment)) << name << "=" << value;
        touched.push_back(var);
    }
    int count(const std::string& needle) const {
        int n = 0;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> lines;
    std::vector<tallow::cvar::VarBase*> touched;
    std::filesystem::path dir;
};

} // namespace zentrix::test
