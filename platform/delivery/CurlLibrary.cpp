// The HTTP stack (libcurl and the TLS, compression and name libraries it needs, some thirty
// shared objects with their initialisers) is opened on its first use rather than at every
// program's start: the libcurl functions this tree calls are defined here and each forwards to
// the library's own, which the first call opens (dlopen of libcurl's soname) and looks up once.
// Without the library every call fails the way libcurl reports a failure (a null handle,
// CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR), after one warning.
//
// The option setters are variadic: each forwards the one argument it was given, read as the kind
// its option number says (libcurl's own rule: long, object or function pointer, curl_off_t).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

struct Functions {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLHcode (*easy_header)(CURL*, const char*, size_t, unsigned int, int, struct curl_header**);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

template <typename F>
bool find(void* library, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(::dlsym(library, name));
  return *slot != nullptr;
}

// The library's functions, or null when it cannot be opened or lacks one of them.
const Functions* functions() {
  static Functions table;
  static const Functions* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      std::fprintf(stderr, "HTTP stack unavailable: %s\n", ::dlerror());
      return;
    }
    Functions& f = table;
    const bool complete =
        find(library, "curl_global_init", &f.global_init) && find(library, "curl_easy_init", &f.easy_init) &&
        find(library, "curl_easy_cleanup", &f.easy_cleanup) && find(library, "curl_easy_setopt", &f.easy_setopt) &&
        find(library, "curl_easy_getinfo", &f.easy_getinfo) && find(library, "curl_easy_perform", &f.easy_perform) &&
        find(library, "curl_easy_strerror", &f.easy_strerror) && find(library, "curl_easy_header", &f.easy_header) &&
        find(library, "curl_multi_init", &f.multi_init) && find(library, "curl_multi_cleanup", &f.multi_cleanup) &&
        find(library, "curl_multi_setopt", &f.multi_setopt) &&
        find(library, "curl_multi_add_handle", &f.multi_add_handle) &&
        find(library, "curl_multi_remove_handle", &f.multi_remove_handle) &&
        find(library, "curl_multi_socket_action", &f.multi_socket_action) &&
        find(library, "curl_multi_info_read", &f.multi_info_read) &&
        find(library, "curl_multi_strerror", &f.multi_strerror) && find(library, "curl_slist_append", &f.slist_append) &&
        find(library, "curl_slist_free_all", &f.slist_free_all) && find(library, "curl_free", &f.free) &&
        find(library, "curl_url", &f.url) && find(library, "curl_url_cleanup", &f.url_cleanup) &&
        find(library, "curl_url_get", &f.url_get) && find(library, "curl_url_set", &f.url_set);
    if (!complete) {
      std::fprintf(stderr, "HTTP stack unavailable: %s lacks a function\n", kLibraryName);
      return;
    }
    loaded = &table;
  });
  return loaded;
}

// The option kinds of libcurl's numbering: every option number is its kind plus an index.
enum class ArgumentKind { longValue, pointer, function, offset };
ArgumentKind kindOfOption(int option) {
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      return ArgumentKind::longValue;
    case CURLOPTTYPE_FUNCTIONPOINT:
      return ArgumentKind::function;
    case CURLOPTTYPE_OFF_T:
      return ArgumentKind::offset;
    default:  // object, string, list, callback data, blob
      return ArgumentKind::pointer;
  }
}

template <typename Handle, typename Option, typename Result, typename Setter>
Result forwardOption(Setter setter, Handle* handle, Option option, va_list arguments) {
  switch (kindOfOption(static_cast<int>(option))) {
    case ArgumentKind::longValue:
      return setter(handle, option, va_arg(arguments, long));
    case ArgumentKind::function:
      return setter(handle, option, va_arg(arguments, void (*)()));
    case ArgumentKind::offset:
      return setter(handle, option, va_arg(arguments, curl_off_t));
    case ArgumentKind::pointer:
      break;
  }
  return setter(handle, option, va_arg(arguments, void*));
}

}  // namespace

// The setters' named parameter before the arguments is an enumeration, as libcurl declares them;
// its type is int-sized and passed unchanged, which clang cannot tell.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  const Functions* f = functions();
  return f ? f->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Functions* f = functions();
  return f ? f->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const Functions* f = functions()) f->easy_cleanup(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Functions* f = functions();
  if (!f) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  const CURLcode result = forwardOption<CURL, CURLoption, CURLcode>(f->easy_setopt, handle, option, arguments);
  va_end(arguments);
  return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Functions* f = functions();
  if (!f) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  void* out = va_arg(arguments, void*);  // every kind of information is written through a pointer
  va_end(arguments);
  return f->easy_getinfo(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
  const Functions* f = functions();
  return f ? f->easy_perform(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Functions* f = functions();
  return f ? f->easy_strerror(code) : "the HTTP library is unavailable";
}

CURLHcode curl_easy_header(CURL* handle, const char* name, size_t index, unsigned int origin, int request,
                           struct curl_header** header) {
  const Functions* f = functions();
  return f ? f->easy_header(handle, name, index, origin, request, header) : CURLHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init() {
  const Functions* f = functions();
  return f ? f->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Functions* f = functions();
  return f ? f->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const Functions* f = functions();
  if (!f) return CURLM_INTERNAL_ERROR;
  va_list arguments;
  va_start(arguments, option);
  const CURLMcode result = forwardOption<CURLM, CURLMoption, CURLMcode>(f->multi_setopt, multi, option, arguments);
  va_end(arguments);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const Functions* f = functions();
  return f ? f->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const Functions* f = functions();
  return f ? f->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  const Functions* f = functions();
  return f ? f->multi_socket_action(multi, socket, mask, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const Functions* f = functions();
  if (!f) {
    if (queued) *queued = 0;
    return nullptr;
  }
  return f->multi_info_read(multi, queued);
}

const char* curl_multi_strerror(CURLMcode code) {
  const Functions* f = functions();
  return f ? f->multi_strerror(code) : "the HTTP library is unavailable";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const Functions* f = functions();
  return f ? f->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const Functions* f = functions()) f->slist_free_all(list);
}

void curl_free(void* pointer) {
  if (const Functions* f = functions()) f->free(pointer);
}

CURLU* curl_url() {
  const Functions* f = functions();
  return f ? f->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const Functions* f = functions()) f->url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  const Functions* f = functions();
  return f ? f->url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const Functions* f = functions();
  return f ? f->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
