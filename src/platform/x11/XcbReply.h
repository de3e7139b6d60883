#pragma once
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace lumora::xcb {

// XCB replies and errors are malloc'd and freed with free().
template <typename T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// The screen numbered `number` of the connection's setup; null when there is none.
inline xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem && i < number; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

}  // namespace lumora::xcb
