// The feature of one kind that each simulated server runs, for what other code
// asks of it (the demodulators the AWG sweep, tests the writes a feature took):
// a feature registers itself for its server while it lives. Any thread.
#pragma once

#include <map>
#include <mutex>

namespace vorlix::simserver {

class SimServer;

template <class T>
class FeatureRegistry {
 public:
  // While it lives: the feature adds itself in its constructor and removes
  // itself in its destructor.
  class Entry {
   public:
    Entry(const SimServer& server, T& feature) : server_(server) {
      std::lock_guard<std::mutex> lock(mutex());
      features()[&server_] = &feature;
    }
    ~Entry() {
      std::lock_guard<std::mutex> lock(mutex());
      features().erase(&server_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    const SimServer& server_;
  };

  // What `ask` answers for the server's feature, asked while the feature cannot
  // go; `absent` when the server runs none.
  template <class Result, class Ask>
  static Result ask(const SimServer& server, Result absent, Ask&& ask) {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = features().find(&server);
    return found == features().end() ? absent : ask(*found->second);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<const SimServer*, T*>& features() {
    static std::map<const SimServer*, T*> servers;
    return servers;
  }
};

}  // namespace vorlix::simserver
