#pragma once
// The configuration's preferences in tests: a folder of their own, and the
// stored document read strictly.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "AppConfiguration.h"
#include "ClientTestSupport.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Platform/Preferences/Tests/QelPreferencesTestSupport.h"

namespace client_test
{

// Points the preferences at a fresh folder for the object's life.
class PreferencesFolder
{
  public:
    PreferencesFolder()
    {
        QelPreferencesInitialize(nullptr);
        QelPreferencesSetFolderForTesting(dir_.Path().c_str());
    }
    ~PreferencesFolder() { QelPreferencesSetFolderForTesting(nullptr); }
    const TempDir& Dir() const { return dir_; }
    std::string File() const { return QelPreferencesGetPath(APP_CONFIGURATION_DOMAIN); }
    void Write(const std::string& json) const
    {
        dir_.Write(std::string(APP_CONFIGURATION_DOMAIN) + ".json", json);
    }
    // The document, read strictly.
    Json::Value Read() const { return qeltest::StrictJsonFile(File()); }

  private:
    TempDir dir_;
};

// Test programs of the library keep the preferences of every start in a
// folder of their own, also for the programs they run.
class PreferencesEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        dir_ = std::make_unique<TempDir>();
        setenv("XDG_CONFIG_HOME", dir_->Path().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        dir_.reset();
    }

  private:
    std::unique_ptr<TempDir> dir_;
};

} // namespace client_test
