// The board's tools in the configuration window: the page of timing
// parameters with its timer, the write button and the test menu over the
// device thread, and the port page's auto-search over the search thread.
#pragma once

#include <memory>
#include <string>

#include "board_tools/control_thread.h"
#include "board_tools/device_state.h"
#include "board_tools/port_search.h"
#include "config/logic/device_tools.h"
#include "config/logic/main_window.h"

namespace vyr::config {

/// Works on the window's controls by their object names, through the
/// window's view. All of it runs on the window's thread; the search
/// thread's reports reach the controls as posted calls, applied in order,
/// which the search never waits for.
class WindowDeviceTools : public window::DeviceTools, private PortSearchSink {
 public:
  WindowDeviceTools(window::MainWindowLogic& window, std::string settings_path);
  /// Stops the search and the device thread and waits for both.
  ~WindowDeviceTools() override;

  void PageEntered() override;
  void PageLeft(const std::function<void()>& pump) override;
  void ParamsTimerTick() override;
  void WriteParamsClicked() override;
  void AutoStartClicked() override;
  void TestCommandChosen(TestCommand command) override;
  void AutoSearchClicked() override;

  /// The running device thread, or null (for tests and benchmarks).
  const TVYRControlThread* control_thread() const { return control_thread_.get(); }
  /// True until the page has shown the board's values since it was chosen
  /// or the last write (for tests).
  bool FillPending() const { return state_.fill_pending.load(); }
  /// True while a search runs.
  bool SearchRunning() const { return search_thread_ && search_thread_->Running(); }

 private:
  void SearchStarted() override;
  void TryingPort(const std::string& port) override;
  void DeviceFound(const std::string& port, const std::string& reply) override;
  void NothingFound() override;

  void ApplyAutoStartRule();
  void EnableTestItems(bool enable);
  void ShowSearchStatus(const std::string& text);
  void StartControlThread();
  void StopSearch();

  window::MainWindowLogic& window_;
  window::WindowView& view_;
  const std::string settings_path_;
  DeviceToolsState state_;
  std::unique_ptr<TVYRControlThread> control_thread_;
  // Page 5 was chosen again while the thread was being stopped.
  bool start_after_stop_ = false;
  // The port of the board whose values the page shows; empty for none.
  std::string filled_port_;
  std::unique_ptr<TPortSearchThread> search_thread_;
  // Reports of the search posted to the window and not yet applied hold
  // this; the tools' end voids it, so that late ones do nothing.
  std::shared_ptr<WindowDeviceTools*> alive_;
};

/// The factory for the window's environment.
window::DeviceToolsFactory WindowDeviceToolsFactory(const std::string& settings_path);

}  // namespace vyr::config
