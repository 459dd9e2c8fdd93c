#include <gtest/gtest.h>

#include "metrics/core.hpp"
#include "metrics/metric_store.hpp"
#include "support/sysroot.hpp"
#include "support/temp_dir.hpp"

using tamber::json;
using tamber::testing::TempDir;
using tamber::testing::write_file;
namespace metrics = tamber::metrics;

namespace {

struct Fixture : ::testing::Test {
  TempDir root;
  metrics::MetricStore store;
  void SetUp() override {
    store.clear_samples();
    tamber::sysroot::set_root(root.path());
    store.set_disk_reader([](const std::string&) {
      return metrics::DiskUsage{100ull << 30, 60ull << 30, 40ull << 30};
    });
  }
  void TearDown() override {
    store.clear_samples();
    tamber::sysroot::set_root("");
    store.set_disk_reader(metrics::statvfs_usage);
  }
  void write_tree() {
    write_file(root / "proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 50 0 50 350 50 0 0 0 0 0\ncpu1 50 0 50 350 50 0 0 0 0 0\n");
    write_file(root / "proc/meminfo",
               "MemTotal:       8388608 kB\nMemFree:        1048576 kB\nMemAvailable:   4194304 kB\nBuffers:         524288 kB\n"
               "Cached:         1048576 kB\nSReclaimable:    524288 kB\n");
    write_file(root / "proc/cpuinfo",
               "processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t: 0\n\n");
    write_file(root / "proc/uptime", "12345.67 20000.00\n");
    write_file(root / "proc/net/dev",
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
               "    lo: 1000 10 1 2 0 0 0 0 1000 10 3 4 0 0 0 0\n"
               "  eth0: 500 5 0 0 0 0 0 0 700 7 0 1 0 0 0 0\n");
    write_file(root / "proc/diskstats", "   8       0 sda 10 0 100 5 20 0 200 7 0 0 0 0 0\n   8       1 sda1 10 0 100 5 20 0 200 7 0 0 0 0 0\n");
    write_file(root / "sys/block/sda/stat", "");
    write_file(root / "proc/loadavg", "0.50 0.25 0.10 1/100 999\n");
    write_file(root / "proc/1/stat", "");
    write_file(root / "proc/42/stat", "");
  }
};

}  // namespace

TEST_F(Fixture, SnapshotFromAFixtureTree) {
  write_tree();
  const json data = store.get_data();
  const std::string expected =
      R"({"cpu_avg": 0.0, "mem_avg": 0.0, "mem_total": 8192.0, "mem_free": 4096.0, "mem_used": 5120.0, )"
      R"("disk_free": 40.0, "disk_used": 60.0, "disk_total": 100.0, "cpu_count": 1, "uptime": 12345, )"
      R"("net_stats": {"bytes_sent": 1700, "bytes_recv": 1500, "packets_sent": 17, "packets_recv": 15, "errin": 1, )"
      R"("errout": 3, "dropin": 2, "dropout": 5}, "disk_stats": {"read_bytes": 51200, "write_bytes": 102400, )"
      R"("read_time": 5, "write_time": 7}, "logical_cpu_count": 2, "load_avg": [0.5, 0.25, 0.1], "process_count": 2})";
  EXPECT_EQ(tamber::wire::dumps(data), expected);
}

TEST_F(Fixture, MissingFilesGiveZerosAndStillAnAnswer) {
  store.set_disk_reader(metrics::statvfs_usage);
  tamber::sysroot::set_root(root / "nothing-here");
  const json data = store.get_data();
  EXPECT_EQ(data["mem_total"], 0.0);
  EXPECT_EQ(data["disk_total"], 0.0);
  EXPECT_EQ(data["uptime"], 0);
  EXPECT_EQ(data["disk_stats"], (json{{"read_bytes", 0}, {"write_bytes", 0}, {"read_time", 0}, {"write_time", 0}}));
  EXPECT_EQ(data["load_avg"], json::array({0.0, 0.0, 0.0}));
  EXPECT_EQ(data["process_count"], 0);
}

TEST(MetricStore, AveragesKeepTheLastFourAndRoundHalfToEven) {
  EXPECT_EQ(metrics::MetricStore::round_even(12.5), 12.0);
  EXPECT_EQ(metrics::MetricStore::round_even(13.5), 14.0);
  metrics::MetricStore store;
  for (double v : {10.0, 20.0, 30.0, 40.0, 50.0}) store.add_sample(v, v / 10);
  const json data = store.get_data();
  EXPECT_EQ(data["cpu_avg"], 35.0);
  EXPECT_EQ(data["mem_avg"], 4.0);  // 3.5 rounds to the even 4
}

TEST(MetricStore, CpuPercentBetweenReadings) {
  EXPECT_EQ(metrics::cpu_percent({100, 1000}, {150, 1100}), 50.0);
  EXPECT_EQ(metrics::cpu_percent({100, 1000}, {100, 1000}), 0.0);
}
