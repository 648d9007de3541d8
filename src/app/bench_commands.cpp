#include "app/bench_commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quon {

void register_bench_commands(CommandTable& table, std::shared_ptr<EventSink> events) {
  // Emits `count` chunks of `size` bytes as "ssh-output" from a worker thread, honouring the
  // page's flow control exactly as a terminal reader does.
  table.add(
      {"bench_emit_output",
       {{"sessionId", ArgType::Text}, {"count", ArgType::SmallInt}, {"size", ArgType::SmallInt}},
       RunsOn::Worker,
       [events](const Args& a) -> CommandOutcome {
         const std::string sid = a.text("sessionId");
         const std::string chunk(a.small_int("size"), 'x');
         const unsigned count = a.small_int("count");
         // A made-up session of the calling page, paced by that page's account.
         events->flow.claim(sid, a.caller().page, {});
         for (unsigned i = 0; i < count; ++i) {
           while (!events->flow.wait_for_room(sid, std::chrono::milliseconds(100))) {
           }
           events->output({sid, chunk});
         }
         events->flow.forget(sid);
         Json r = Json::object();
         r["count"] = count;
         r["bytes"] = static_cast<std::uint64_t>(count) * chunk.size();
         return r;
       }});
  // The page's figures go to standard output; `done` ends the process (desktop benchmark).
  table.add({"bench_report",
             {{"text", ArgType::Text}, {"done", ArgType::OptionalText}},
             RunsOn::UiThread,
             [](const Args& a) -> CommandOutcome {
               std::printf("[bench] %s\n", a.text("text").c_str());
               std::fflush(stdout);
               if (a.opt_text("done")) std::exit(0);
               return Json(nullptr);
             }});
}

}  // namespace quon
