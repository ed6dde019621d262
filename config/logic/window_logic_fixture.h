// The window logic's tests' view and fixture, shared by the tests of every
// system and the Linux-only ones: a view of the test's own that keeps the
// controls of the Designer form in memory (a name the form lacks fails the
// test), and a test with the settings in a place of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "config/logic/main_window.h"
#include "config/logic/window_test_system.h"
#include "platform/settings_store.h"

namespace vyr::window {

// A control of the Designer form: its class and, for a list or combo box,
// the entries the form gives it.
struct FormEntry {
  std::string kind;
  std::vector<std::string> items;
  bool visible = true;
  bool enabled = true;
  bool editable = false;  // a combo box whose text can be typed
};

// The Designer form's widgets and actions by object name, and the timer the
// faces add.
inline std::map<std::string, FormEntry> FormControls() {
  std::ifstream in(std::string(VYR_SOURCE_DIR) + "/config/mainform.ui");
  std::stringstream text;
  text << in.rdbuf();
  const std::string ui = text.str();
  std::map<std::string, FormEntry> controls;
  const std::regex widget(R"re(<widget class="(\w+)" name="(\w+)")re");
  const std::regex item(R"re(<item>\s*<property name="text">\s*<string>([^<]*)</string>)re");
  for (auto it = std::sregex_iterator(ui.begin(), ui.end(), widget); it != std::sregex_iterator();
       ++it) {
    FormEntry& entry = controls[(*it)[2]];
    entry.kind = (*it)[1];
    // The widget's own properties come before the widgets it holds.
    const size_t own = static_cast<size_t>((*it).position() + (*it).length());
    const std::string props =
        ui.substr(own, std::min(ui.find("<widget", own), ui.find("</widget>", own)) - own);
    const std::regex hidden(R"re(<property name="visible">\s*<bool>false)re");
    const std::regex disabled(R"re(<property name="enabled">\s*<bool>false)re");
    entry.visible = !std::regex_search(props, hidden);
    entry.enabled = !std::regex_search(props, disabled);
    const std::regex editable(R"re(<property name="editable">\s*<bool>true)re");
    entry.editable = std::regex_search(props, editable);
    if (entry.kind != "QComboBox" && entry.kind != "QListWidget") continue;
    // Lists and combo boxes hold no widgets: their entries end at the next
    // widget's end.
    const auto from = ui.begin() + (*it).position() + (*it).length();
    const auto to = ui.begin() + static_cast<std::ptrdiff_t>(
                                     ui.find("</widget>", static_cast<size_t>(from - ui.begin())));
    for (auto i = std::sregex_iterator(from, to, item); i != std::sregex_iterator(); ++i)
      entry.items.push_back((*i)[1]);
  }
  const std::regex action(R"re(<action name="(\w+)")re");
  for (auto it = std::sregex_iterator(ui.begin(), ui.end(), action); it != std::sregex_iterator();
       ++it) {
    controls[(*it)[1]].kind = "QAction";
  }
  controls["tm_other_params_update"].kind = "QTimer";
  return controls;
}

// The window as the logic sees it, in memory. Posts from any thread queue up
// until the test runs them, as a face's event loop would.
class MemoryView : public WindowView {
 public:
  struct Control {
    std::string kind;
    std::string text;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    bool editable = false;
    std::vector<std::string> items;
    int current = -1;
  };

  MemoryView() {
    for (const auto& [name, entry] : FormControls()) {
      controls_[name].kind = entry.kind;
      controls_[name].items = entry.items;
      controls_[name].visible = entry.visible;
      controls_[name].enabled = entry.enabled;
      controls_[name].editable = entry.editable;
    }
  }

  Control& At(std::string_view name) {
    auto it = controls_.find(name);
    if (it == controls_.end()) {
      ADD_FAILURE() << "the form has no control " << name;
      return controls_[std::string(name)];
    }
    return it->second;
  }
  const Control& At(std::string_view name) const { return const_cast<MemoryView*>(this)->At(name); }

  // What the user sees in a control: a combo box's chosen entry, else its text.
  std::string Value(std::string_view name) const {
    const Control& c = At(name);
    if (c.kind == "QComboBox") return Text(name);
    if (c.kind == "QCheckBox" || c.kind == "QRadioButton") return c.checked ? "1" : "0";
    if (c.kind == "QListWidget") {
      std::string joined;
      for (const std::string& item : c.items) joined += (joined.empty() ? "" : "|") + item;
      return joined;
    }
    return c.text;
  }
  // The page panels shown.
  std::vector<std::string> ShownPanels() const {
    std::vector<std::string> shown;
    for (const char* panel : kPagePanels)
      if (At(panel).visible) shown.push_back(panel);
    return shown;
  }

  // Runs the queued posts until `done` holds, 20 s at most.
  bool RunPostsUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      RunPosts();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!posted_cv_.wait_until(lock, end, [&] { return !posted_.empty(); })) return done();
    }
  }
  void RunPosts() {
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        call = std::move(posted_.front());
        posted_.pop_front();
      }
      call();
    }
  }

  std::string Text(std::string_view name) const override {
    const Control& c = At(name);
    // An editable combo box's text is its edit field's; another's, its
    // chosen entry's.
    if (c.kind == "QComboBox" && !c.editable) {
      return c.current >= 0 && c.current < static_cast<int>(c.items.size())
                 ? c.items[static_cast<size_t>(c.current)]
                 : std::string();
    }
    return c.text;
  }
  void SetText(std::string_view name, const std::string& text) override { At(name).text = text; }
  bool Checked(std::string_view name) const override { return At(name).checked; }
  void SetChecked(std::string_view name, bool checked) override {
    Control& c = At(name);
    // A radio button unchecks the others of its group (all of them, here:
    // the form has one group).
    if (checked && c.kind == "QRadioButton") {
      for (auto& [n, other] : controls_)
        if (other.kind == "QRadioButton") other.checked = false;
    }
    c.checked = checked;
  }
  void SetEnabled(std::string_view name, bool enabled) override { At(name).enabled = enabled; }
  void SetVisible(std::string_view name, bool visible) override { At(name).visible = visible; }
  bool Visible(std::string_view name) const override { return At(name).visible; }
  std::vector<std::string> Items(std::string_view name) const override { return At(name).items; }
  void SetItems(std::string_view name, const std::vector<std::string>& items) override {
    Control& c = At(name);
    c.items = items;
    c.current = -1;
    c.text.clear();
  }
  void AddItem(std::string_view name, const std::string& item) override {
    At(name).items.push_back(item);
  }
  void RemoveItem(std::string_view name, int index) override {
    Control& c = At(name);
    c.items.erase(c.items.begin() + index);
    if (c.current >= static_cast<int>(c.items.size())) c.current = -1;
  }
  int CurrentIndex(std::string_view name) const override { return At(name).current; }
  void SetCurrentIndex(std::string_view name, int index) override {
    Control& c = At(name);
    c.current = index;
    // The chosen entry fills an editable combo box's edit field.
    if (c.editable) {
      c.text = index >= 0 && index < static_cast<int>(c.items.size())
                   ? c.items[static_cast<size_t>(index)]
                   : std::string();
    }
  }
  void ShowMessage(const Message& message) override { messages.push_back(message); }
  bool RunSaveDialog(const SaveDialog& dialog, std::string* chosen) override {
    dialogs.push_back(dialog.title + "|" + dialog.file_name);
    if (save_answer.empty()) return false;
    *chosen = save_answer;
    return true;
  }
  void ShowBusy(const std::string& text) override {
    busy = true;
    busy_texts.push_back(text);
  }
  void EndBusy() override {
    busy = false;
    busy_texts.push_back("<end>");
  }
  void ProcessEvents() override { RunPosts(); }
  void Post(std::function<void()> call) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(call));
    }
    posted_cv_.notify_all();
  }
  void Close() override { closed = true; }

  std::vector<Message> messages;
  std::vector<std::string> dialogs;
  std::string save_answer;
  bool busy = false;
  std::vector<std::string> busy_texts;
  bool closed = false;

 private:
  std::map<std::string, Control, std::less<>> controls_;
  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
};

class WindowLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    place_ = std::make_unique<test::SettingsPlace>(name);
    settings_ = place_->path();
  }
  void TearDown() override {
    logic_.reset();
    place_.reset();
  }
  void RemoveSettings() { place_->Remove(); }
  // The settings as the lines of the file; in the registry, a text value
  // for a quoted one and a number for the others.
  void WriteSettings(const std::string& text) { place_->Write(text); }
  SettingsStore Store() {
    SettingsStore store;
    std::string error;
    EXPECT_TRUE(store.OpenOrCreate(settings_, &error)) << error;
    return store;
  }
  int32_t StoredInt(const char* name) {
    const auto v = Store().Read(name);
    return v && v->kind == SettingKind::kInteger ? v->integer : INT32_MIN;
  }
  std::string StoredText(const std::string& name) {
    const auto v = Store().Read(name);
    return v && v->kind == SettingKind::kText ? v->text : "<none>";
  }

  // Makes the logic over a fresh view and runs the window's creation and
  // first showing, as a face does.
  MainWindowLogic& Open(std::vector<std::string> arguments = {"vyr_lumo_config"}) {
    logic_.reset();
    view_ = std::make_unique<MemoryView>();
    WindowServices services;
    services.arguments = std::move(arguments);
    services.settings_path = settings_;
    services.list_ports = [this] { return ports_; };
    services.list_dialup_entries = [] { return std::vector<std::string>{"mobile", "backup"}; };
    services.log_folder = "/var/log";
    services.service = service_;
    logic_ = std::make_unique<MainWindowLogic>(*view_, std::move(services));
    logic_->FormCreate();
    logic_->FormShow();
    return *logic_;
  }
  // A user's choice of entry `index` of a combo box or list.
  void Choose(const char* name, int index) { view_->SetCurrentIndex(name, index); }

  std::unique_ptr<test::SettingsPlace> place_;
  std::string settings_;
  std::vector<std::string> ports_{"COM3", "COM4", "COM7"};
  std::shared_ptr<const ServiceControl> service_;
  std::unique_ptr<MemoryView> view_;
  std::unique_ptr<MainWindowLogic> logic_;
};

}  // namespace vyr::window
