// Log-store throughput: documents a second from the buffer into the suite's
// fake MongoDB, through the real driver and the store's one writer. Several
// threads put received-message documents into the buffer as fast as they can;
// the figure is documents over the time from the first put until the last
// document is confirmed written. Prints key=value lines.
//
//   bench_logstore [--documents N] [--threads N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "database/mdb/log_store.h"
#include "database/mdb/logs.h"
#include "database/mongo.h"
#include "support/fake_mongo.h"

namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_logstore: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  long documents = 500000;
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--documents")
      documents = std::stol(argv[i + 1]);
    else if (key == "--threads")
      threads = std::stoi(argv[i + 1]);
    else
      Die("unknown option " + key);
  }

  auto [fake, err] = testsupport::FakeMongo::StartOnFreeLoopback("bench", "bench");
  if (err) Die(err->Message());
  fake->SetCountOnly(true);
  auto [pool, open_err] = database::OpenMongo("mongodb://bench:bench@" + fake->Host() + ":27017");
  if (open_err) Die(open_err->Message());
  setenv("MONGO_NAME", "bench", 1);
  database::mdb::LogStoreOptions options;
  // The whole run fits, so the figure is the writer's, not the overflow's.
  options.bufferDocuments = static_cast<size_t>(documents);
  database::mdb::StartLogStore(pool, options);

  const tessera::DatabaseContext db{};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pushers;
  for (int t = 0; t < threads; ++t) {
    pushers.emplace_back([&, t] {
      for (long i = t; i < documents; i += threads) {
        database::mdb::WriteMessageLog(
            db, database::mdb::MessageLogEntry{i, 1000000 + t, -1001234567890, "!работать", 1700000000});
      }
    });
  }
  for (auto& pusher : pushers) pusher.join();
  const auto pushed = std::chrono::steady_clock::now();
  if (!fake->WaitForDocuments(static_cast<size_t>(documents), std::chrono::minutes(5))) {
    Die("not every document arrived");
  }
  const auto written = std::chrono::steady_clock::now();
  const auto stats = database::mdb::LogStoreStats();
  database::mdb::StopLogStore();

  const double seconds = std::chrono::duration<double>(written - start).count();
  std::printf("logstore_documents=%ld\n", documents);
  std::printf("logstore_seconds=%.3f\n", seconds);
  std::printf("logstore_push_seconds=%.3f\n", std::chrono::duration<double>(pushed - start).count());
  std::printf("logstore_docs_per_s=%.0f\n", documents / seconds);
  std::printf("logstore_inserts=%zu\n", fake->InsertCommands());
  std::printf("logstore_dropped=%llu\n", static_cast<unsigned long long>(stats.dropped));
  fake->Stop();
  return 0;
}
