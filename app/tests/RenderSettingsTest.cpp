// The drawing settings the program gives its process: its own choices where
// the user gave none, the user's values where they did (an empty value counts
// as none).

#include "startup/RenderSettings.h"

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// put() and current() touch these names and no others, so a variable missing here is neither reset
// between cases nor compared.
const std::vector<const char*> kNames = {"QSG_RHI_BACKEND", "QT_QUICK_BACKEND", "QMLSCENE_DEVICE", "QSG_ATLAS_WIDTH",
                                         "QSG_ATLAS_HEIGHT"};

using Environment = std::map<std::string, std::optional<std::string>>;

// Keeps unset apart from set-but-empty: an unset name maps to nullopt, an empty one to an empty
// string. Each name gets an entry, so the result can be compared whole.
Environment current() {
    Environment env;
    for (const char* name : kNames) {
        if (qEnvironmentVariableIsSet(name)) {
            env[name] = qgetenv(name).toStdString();
        } else {
            env[name] = std::nullopt;
        }
    }
    return env;
}

// A name absent from the map is unset just like one mapped to nullopt, so a case lists what it
// gives and inherits nothing from its surroundings.
void put(const Environment& env) {
    for (const char* name : kNames) {
        const auto found = env.find(name);
        if (found == env.end() || !found->second) {
            qunsetenv(name);
        } else {
            qputenv(name, QByteArray::fromStdString(*found->second));
        }
    }
}

// The variables as the test found them come back after each case.
class RenderSettingsTest : public ::testing::Test {
protected:
    void TearDown() override { put(saved_); }

private:
    // Read while gtest builds the fixture, before the test body first calls put(); read any later,
    // it would save a case's values instead.
    Environment saved_ = current();
};

TEST_F(RenderSettingsTest, UserValuesAreKeptAndTheRestGetsTheProgramsChoice) {
    struct Case {
        const char* what;
        Environment given;
        Environment expected;
    };
    const std::optional<std::string> none;
    const std::string atlas = std::to_string(RenderSettings::kTextureAtlasSide);
    // expected has to name all five variables, because current() returns an entry for each, while
    // given may leave some out. In the second row the two empty back-end variables stay set and
    // empty, and still do not stop "opengl" from being chosen.
    const std::vector<Case> cases = {
        {"nothing set",
         {},
         {{"QSG_RHI_BACKEND", "opengl"},
          {"QT_QUICK_BACKEND", none},
          {"QMLSCENE_DEVICE", none},
          {"QSG_ATLAS_WIDTH", atlas},
          {"QSG_ATLAS_HEIGHT", atlas}}},
        {"empty values count as unset",
         {{"QSG_RHI_BACKEND", ""}, {"QT_QUICK_BACKEND", ""}, {"QMLSCENE_DEVICE", ""}, {"QSG_ATLAS_WIDTH", ""}},
         {{"QSG_RHI_BACKEND", "opengl"},
          {"QT_QUICK_BACKEND", ""},
          {"QMLSCENE_DEVICE", ""},
          {"QSG_ATLAS_WIDTH", atlas},
          {"QSG_ATLAS_HEIGHT", atlas}}},
        {"the user's back end",
         {{"QSG_RHI_BACKEND", "vulkan"}},
         {{"QSG_RHI_BACKEND", "vulkan"},
          {"QT_QUICK_BACKEND", none},
          {"QMLSCENE_DEVICE", none},
          {"QSG_ATLAS_WIDTH", atlas},
          {"QSG_ATLAS_HEIGHT", atlas}}},
        {"another back-end variable leaves QSG_RHI_BACKEND unset",
         {{"QT_QUICK_BACKEND", "software"}},
         {{"QSG_RHI_BACKEND", none},
          {"QT_QUICK_BACKEND", "software"},
          {"QMLSCENE_DEVICE", none},
          {"QSG_ATLAS_WIDTH", atlas},
          {"QSG_ATLAS_HEIGHT", atlas}}},
        {"so does the old device variable",
         {{"QMLSCENE_DEVICE", "softwarecontext"}},
         {{"QSG_RHI_BACKEND", none},
          {"QT_QUICK_BACKEND", none},
          {"QMLSCENE_DEVICE", "softwarecontext"},
          {"QSG_ATLAS_WIDTH", atlas},
          {"QSG_ATLAS_HEIGHT", atlas}}},
        {"the user's atlas side, each on its own",
         {{"QSG_ATLAS_WIDTH", "4096"}},
         {{"QSG_RHI_BACKEND", "opengl"},
          {"QT_QUICK_BACKEND", none},
          {"QMLSCENE_DEVICE", none},
          {"QSG_ATLAS_WIDTH", "4096"},
          {"QSG_ATLAS_HEIGHT", atlas}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before applyDefaults(): it wipes the defaults set for the previous case,
        // which would otherwise pass for the user's values. An "opengl" left over from the first
        // row would do so.
        put(c.given);
        RenderSettings::applyDefaults();
        EXPECT_EQ(current(), c.expected);
    }
}

}  // namespace
