/* The menu-bar loop of the desktop shell (AppKit, macOS only). */
#ifndef VELTA_MACOS_TRAY_H
#define VELTA_MACOS_TRAY_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Switches start at login; non-zero when it is on afterwards. */
typedef int (*VeltaToggleAutostart)(void* ctx);
/* Stops the server. */
typedef void (*VeltaQuit)(void* ctx);

/* Runs the application's event loop on the calling (main) thread until the
   user quits or SIGINT/SIGTERM arrives; the texts are NUL-terminated UTF-8.
   Returns 0. */
int velta_macos_tray_run(const char* panel_url, const char* share_url, const char* data_dir,
                         bool open_on_start, bool autostart, VeltaToggleAutostart on_toggle,
                         VeltaQuit on_quit, void* ctx);

#ifdef __cplusplus
}
#endif

#endif
