/* The entry table of libod-webview, the only part of the program that links
   WebKitGTK and GTK. The program loads the library at run time and reaches it
   through this table alone, so it keeps no GTK dependency of its own.
   Every call runs on the GUI thread. */
#ifndef OD_WEBVIEW_H
#define OD_WEBVIEW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OD_WEBVIEW_ABI 2u
#define OD_WEBVIEW_ENTRY "od_webview_entry"

typedef struct od_view od_view;

typedef struct od_view_callbacks {
  void* ctx;
  /* A text the top frame's bridge posted, with the top frame's URL at that moment. */
  void (*message)(void* ctx, const char* text, size_t size, const char* top_url);
  /* A navigation: non-zero allows it. `clicked` is non-zero only when a press of the
     user in the top frame started it and no window was opened for that press yet; only
     such a refused navigation may reach the system browser (and then uses the press up). */
  int (*navigate)(void* ctx, const char* url, int clicked);
  /* A page asked for a new window after a press of the user in the top frame, at most
     one per press; the window itself is always refused. */
  void (*new_window)(void* ctx, const char* url);
} od_view_callbacks;

typedef struct od_view_config {
  uint64_t parent;         /* the X11 window the view becomes a child of */
  const char* start_url;
  const char* user_script; /* runs at document start in the top frame, before the page's scripts */
  const char* data_dir;    /* the website data of every view of the process */
  od_view_callbacks callbacks;
} od_view_config;

typedef struct od_webview_api {
  uint32_t abi;
  /* Errors are written into err (at most size bytes, terminated); the calls return 0 on success. */
  int (*create)(const od_view_config* config, od_view** out, char* err, size_t size);
  void (*destroy)(od_view* view);
  int (*set_bounds)(od_view* view, int32_t x, int32_t y, int32_t width, int32_t height);
  int (*set_visible)(od_view* view, int visible);
  /* Fire and forget. */
  int (*run_script)(od_view* view, const char* script);
  /* Runs the toolkit's pending work without waiting. */
  void (*pump)(void);
} od_webview_api;

typedef const od_webview_api* (*od_webview_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
