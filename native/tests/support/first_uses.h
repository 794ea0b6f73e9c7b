// First uses of a library opened by name, from several threads at once.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace tamberlync::test {

// Calls `load` (answering std::expected<const Table*, std::string>) from 8 threads at once and
// checks that each got the same table; answers it, or nullptr when the first failed.
template <class Table, class Load>
const Table* load_from_threads(Load load) {
  constexpr int kThreads = 8;
  std::array<const Table*, kThreads> tables{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&tables, &load, i] {
      auto loaded = load();
      tables[i] = loaded ? *loaded : nullptr;
    });
  for (std::thread& t : threads) t.join();
  for (const Table* table : tables) EXPECT_EQ(table, tables[0]);
  return tables[0];
}

}  // namespace tamberlync::test
