// velta-home entry point: command line, configuration, data-folder check, then
// the server: headless, or on macOS (unless --headless) inside the menu-bar
// shell. Other platforms have no menu bar and always run headless.
#include "config.hpp"
#include "healthcheck.hpp"
#include "lib.hpp"
#include "shell.hpp"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// glibc raises its trim and mmap thresholds (up to 64 and 32 MB) whenever a
// large mapped block is freed; from then on every thread arena keeps a free
// top below the trim threshold for good, and blocks below the mmap one come
// from the arenas. A scan's threads free all they took when it ends, and a
// restarted server held about 100 MB more than after its first scan this way.
// Fixed thresholds let each arena give back its top, and blocks of 1 MB and
// more go back to the system when freed (at 128 KiB, the unchanged rescan
// of 100,000 files took a third longer).
void keep_malloc_thresholds() {
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void write_to(std::FILE* stream, std::string_view text) {
    if (text.empty())
        return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = velta::parse_cli(args);
    if (auto* exit = std::get_if<velta::CliExit>(&parsed)) {
        write_to(stdout, exit->out);
        write_to(stderr, exit->err);
        return exit->status;
    }
    const auto& cli = std::get<velta::CliArgs>(parsed);
    if (cli.healthcheck)
        return velta::run_healthcheck(cli, velta::process_env());

    auto cfg = velta::load_config(cli, velta::process_env());
    if (!cfg) {
        write_to(stderr, cfg.error().message + "\n");
        return 1;
    }
    if (auto problem = velta::data_folder_problem(cfg->data_dir)) {
        write_to(stderr, *problem + "\n");
        return 1;
    }
#if defined(__APPLE__)
    if (!cli.headless) {
        auto done = velta::shell::run(*cfg, velta::shell::platform_hooks());
        if (!done) {
            write_to(stderr, done.error().message + "\n");
            return 1;
        }
        return 0;
    }
#endif
    return velta::run_server(*cfg);
}

}  // namespace

int main(int argc, char** argv) {
    keep_malloc_thresholds();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        write_to(stderr, std::string("runtime init failed: ") + e.what() + "\n");
        return 1;
    } catch (...) {
        write_to(stderr, "runtime init failed: unknown error\n");
        return 1;
    }
}
