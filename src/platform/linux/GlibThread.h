#pragma once
#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace lumora {

// A GLib main context run by one thread of its own, so D-Bus replies and
// signals are handled there. The destructor stops and joins the thread.
class GlibThread {
 public:
  GlibThread();
  ~GlibThread();
  GlibThread(const GlibThread&) = delete;
  GlibThread& operator=(const GlibThread&) = delete;

  // Runs `task` on the thread, after the tasks posted before it.
  void post(std::function<void()> task);
  // Runs `task` on the thread and waits for it.
  void run(std::function<void()> task);
  // Ends the thread; nothing posted runs after this. Called by the destructor.
  void stop();
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace lumora
