/*
 * Runs a private GMainContext on a dedicated thread. The constructor starts the loop and returns
 * only once it is dispatching. post queues a heap-boxed task onto the context, and run posts a
 * task and blocks until it has finished, unless the caller is already on that thread.
 */
#include "platform/linux/GlibThread.h"

#include <glib.h>

#include <future>

namespace lumora {

GlibThread::GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> running;
  auto started = running.get_future();
  // running is captured by reference, which holds only because the constructor waits on its future
  // before returning.
  thread_ = std::thread([this, &running] {
    // Made the thread default so GLib calls inside tasks attach their sources to this context.
    g_main_context_push_thread_default(context_);
    // Told once the loop turns, so run() and post() find it iterating.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          static_cast<std::promise<void>*>(data)->set_value();
          return G_SOURCE_REMOVE;
        },
        &running);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
}

GlibThread::~GlibThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GlibThread::stop() {
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
}

void GlibThread::post(std::function<void()> task) {
  // Boxed so a C pointer can carry the task; the destroy notify deletes the box once the source is
  // done with it.
  auto* box = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GlibThread::run(std::function<void()> task) {
  // Runs inline on the loop's own thread, because waiting there for a posted task would block the
  // only thread that could run it.
  if (std::this_thread::get_id() == thread_.get_id()) return task();
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace lumora
