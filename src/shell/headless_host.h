#pragma once
// The shell host of the front door without a window (`pelio --serve`): it has no windows, so
// the setup sequence skips what needs one, and its events go to the application handle's
// listeners (the bridge's event streams).

#include <functional>
#include <memory>

#include "shell/shell_host.h"

namespace pelio {

class HeadlessHost final : public ShellHost {
 public:
  // `on_exit` is what a request to end the program does (the bridge stops).
  HeadlessHost(std::shared_ptr<AppHandle> app, std::function<void(int)> on_exit);

  bool has_window(std::string_view) const override { return false; }
  bool set_decorations(std::string_view, bool) override { return false; }
  bool set_shadow(std::string_view, bool) override { return false; }
  bool show(std::string_view) override { return false; }
  bool hide(std::string_view) override { return false; }
  bool focus(std::string_view) override { return false; }
  std::optional<bool> is_minimized(std::string_view) const override { return std::nullopt; }
  void emit(std::string_view event, std::string payload_json) override;
  void request_exit(int code) override;
  std::shared_ptr<AppHandle> app_handle() override { return app_; }
  // No framework path resolver: the folders come through the global handle.
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }

 private:
  std::shared_ptr<AppHandle> app_;
  std::function<void(int)> on_exit_;
};

}  // namespace pelio
