/*
 * Gives the engine's freed heap memory back to the system.
 *
 * glibc keeps the memory that freed buffers leave in its arenas, so after a
 * burst of large requests the engine stays near its peak though the script
 * holds little. trim() asks the allocator to return every free page it can
 * (malloc_trim(0): the top of each arena and the free pages inside it) and
 * answers whether anything went back.
 */
#define NAPI_VERSION 8
#include <malloc.h>
#include <node_api.h>

static napi_value trim(napi_env env, napi_callback_info info) {
  (void)info;
  napi_value released;
  if (napi_get_boolean(env, malloc_trim(0) != 0, &released) != napi_ok) return NULL;
  return released;
}

NAPI_MODULE_INIT() {
  napi_value fn;
  if (napi_create_function(env, "trim", NAPI_AUTO_LENGTH, trim, NULL, &fn) != napi_ok) return NULL;
  if (napi_set_named_property(env, exports, "trim", fn) != napi_ok) return NULL;
  return exports;
}
