// The cache restore stage against the real plug-in and a history file: the newest record the
// driver takes goes back, refused rows are passed over a few at most, and the time of the load is
// what holds back the first round.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "devhost/run/CacheRestore.h"
#include "support.h"

namespace {

using devhost_test::text_of;

// Runs the restore stage on a real history file with one started device, and judges it by the
// returned load time and the text shown on the display. The fixture opens the file and starts
// device 1 before each test; the test then stores rows under that same id, the last one stored
// being the newest, and calls restore_cached once. The shown text goes to a temporary file, and
// count tells how many refusals it holds.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class CacheRestore : public testing::Test {
protected:
    CacheRestore() : out_(std::tmpfile()), display_(out_, true), plugin_(QUELVAR_PLUGIN_PATH) {
        // mkdtemp writes the folder's real name over the X's, so the template has to be a writable
        // array.
        char name[] = "/tmp/devhost-restore-XXXXXX";
        path_ = std::string(mkdtemp(name)) + "/h.sqlite";
        history_ = std::make_unique<qtools::History>(path_, qtools::History::Access::ReadWrite);
        devices_.push_back(std::make_unique<devhost::Device>(plugin_, 1, observers_));
        devices_.back()->start(Json::Value(Json::objectValue));
    }
    ~CacheRestore() override {
        // The history is closed before its file is removed, and rmdir comes last because it takes
        // only an empty folder.
        devices_.clear();
        history_.reset();
        std::remove(path_.c_str());
        rmdir(path_.substr(0, path_.rfind('/')).c_str());
    }
    void store(const std::string& row) {
        // All rows get the same time, so only the order of storing tells which is newest.
        history_->store(1, 5156, reinterpret_cast<const unsigned char*>(row.data()), static_cast<unsigned>(row.size()),
                        1'800'000'000, "2027-01-15 08:00:00");
    }
    // The temperature counts in tenths: 211 is shown as 21.1.
    static std::string record(std::uint16_t temperature) {
        quelvar_Data_t r = devhost_test::sample_record();
        r.temperature = temperature;
        return devhost_test::bytes(r);
    }

    std::FILE* out_;
    devhost::Display display_;
    qtools::PluginSession plugin_;
    devhost::ObserverList observers_;
    std::string path_;
    std::unique_ptr<qtools::History> history_;
    std::vector<std::unique_ptr<devhost::Device>> devices_;
};

TEST_F(CacheRestore, NothingStoredLoadsNothing) {
    EXPECT_FALSE(devhost::restore_cached(*history_, devices_, nullptr, display_));
    EXPECT_EQ(text_of(out_), "");
}

TEST_F(CacheRestore, RefusedRowsArePassedOverForTheNewestWholeRecord) {
    store(record(211));
    store("cut short");
    store("cut short too");
    const auto before = std::chrono::system_clock::now();
    const auto loaded = devhost::restore_cached(*history_, devices_, nullptr, display_);
    ASSERT_TRUE(loaded);
    EXPECT_GE(*loaded, before);
    const std::string shown = text_of(out_);
    EXPECT_EQ(count(shown, "cached record refused by the driver ("), 2u) << shown;
    EXPECT_NE(shown.find("cached record loaded (49 bytes): data_id=1 temperature=21.1"), std::string::npos) << shown;
}

TEST_F(CacheRestore, AfterEightRefusalsNoneIsLoaded) {
    store(record(211));
    for (int i = 0; i < 8; ++i) store("cut short");
    // The whole record is the ninth newest, one past the eight tried, so it is not reached.
    EXPECT_FALSE(devhost::restore_cached(*history_, devices_, nullptr, display_));
    const std::string shown = text_of(out_);
    EXPECT_EQ(count(shown, "cached record refused by the driver ("), 8u) << shown;
    EXPECT_NE(shown.find("no cached record loaded: the newest 8 were refused"), std::string::npos) << shown;
    // The opening bracket keeps this from matching the "no cached record loaded:" notice expected
    // above.
    EXPECT_EQ(shown.find("cached record loaded ("), std::string::npos);
}

}  // namespace
