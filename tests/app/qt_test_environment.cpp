// One QApplication for a whole test program, offscreen unless the caller chose a
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <memory>

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "pelmora-test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// gtest owns registered environments.
::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

// Each test keeps the owner's state (settings saved before an update) in a
// state folder of its own, so no test finds another's and none touches the
// real one.
class FreshStateFolder : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        folder_ = std::make_unique<QTemporaryDir>();
        qputenv("XDG_STATE_HOME", folder_->path().toLocal8Bit());
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        qunsetenv("XDG_STATE_HOME");
        folder_.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> folder_;
};

const bool kFreshStateFolder = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStateFolder);
    return true;
}();

}  // namespace
