// A stand-in for the application in helper tests: the same entry steps as the studio's main
// (helper mode, start-up hand-over and clean-up), then it notes "<version> started" in the file
// named by ORV_STANDIN_LOG. ORV_STANDIN_KILL_AT names a helper step at which it kills itself.

#include "orv_common/config.hpp"
#include "orv_common/i18n.hpp"
#include "orv_common/locale.hpp"
#include "orv_common/paths.hpp"
#include "orv_update/helper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  namespace helper = orv_update::helper;
  i18n::set_locale(orv_common::locale::code(orv_common::config::load_locale()));
  if (auto plan = helper::helper_argument(argc, argv)) {
    auto options = helper::HelperOptions::from_process();
    if (const char* at = std::getenv("ORV_STANDIN_KILL_AT")) {
      options.step_hook = [step = std::string(at)](std::string_view now) {
        if (now == step) std::raise(SIGKILL);
      };
    }
    return helper::run_helper(*plan, options);
  }
  if (helper::startup(orv_common::paths::updates_dir(), ORV_STANDIN_VERSION) == helper::StartupAction::Exit) return 0;
  if (const char* log = std::getenv("ORV_STANDIN_LOG")) {
    const std::string line = std::string(ORV_STANDIN_VERSION) + " started\n";
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  return 0;
}
