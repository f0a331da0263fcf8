// Saving a tree of demodulator-sample nodes (one chunked, one streamed, 10^6 samples each) to HDF5, beside
// h5py writing the same layout (groups, datasets, chunking, attributes, chunk header) from Debian's Python in
// the same run. h5py is timed twice: from the columns ready in memory, and from the samples as 72-byte
// records (a structured array laid out like the nodes' samples), which is what the saver starts from. The
// ratios "vs_h5py_columns" and "vs_h5py_records" are h5py's time per save divided by ours: above 1 means
// faster than h5py.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device/types/device_type.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_samples.h"

namespace oxmira {
namespace {

namespace fs = boost::filesystem;

// Samples per node; a save covers two nodes, so 2,000,000 samples. The Python script gets the same
// number as its first argument, which keeps both sides' datasets equally long.
constexpr size_t kSamples = 1'000'000;
// Saves per median on both sides: the script's loop count and the fixed iteration count of
// BM_SaveDemodTreeVsH5py. Being odd, it gives a true middle value: index 7 / 2 = 3 of the sorted
// times.
constexpr int kH5pyRepetitions = 7;

// h5py's median time per save of the same layout, from columns made beforehand or from the records.
constexpr const char* kH5pyScript = R"PY(
import os, sys, time
import h5py, numpy as np
n, reps, folder, source = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = np.random.default_rng(1)
sample = np.dtype([('timestamp', '<u8'), ('x', '<f8'), ('y', '<f8'), ('frequency', '<f8'), ('phase', '<f8'),
                   ('dio', '<u4'), ('trigger', '<u4'), ('auxin0', '<f8'), ('auxin1', '<f8')])
records = np.zeros(n, sample)
records['timestamp'] = np.arange(n) * 10
for name in ('x', 'y', 'frequency', 'phase', 'auxin0', 'auxin1'):
    records[name] = rng.random(n)

def from_records():
    return ([(name, records[name]) for name in ('x', 'y', 'frequency', 'phase', 'auxin0', 'auxin1')] +
            [(name, records[name].astype('<u8')) for name in ('timestamp', 'dio', 'trigger')])

ready = from_records()
columns = from_records if source == 'records' else (lambda: ready)
names = ['activerow', 'bandwidth', 'center', 'changedtimestamp', 'chunksizebytes', 'color', 'createdtimestamp',
         'dataloss', 'flags', 'gridcoldelta', 'gridcoloffset', 'gridcols', 'griddirection', 'gridmode',
         'gridoperation', 'gridrepetitions', 'gridrowdelta', 'gridrowoffset', 'gridrows', 'groupindex', 'mindelta',
         'moduleflags', 'name', 'nenbw', 'ratechange', 'status', 'systemtime', 'trigger', 'triggernumber']
formats = ['<u4', '<f8', '<f8', '<u8', '<u8', '<u4', '<u8', 'u1', '<u4', '<f8', '<f8', '<u4', '<u4', '<u4', '<u4',
           '<u4', '<f8', '<f8', '<u4', '<u4', '<u8', '<u4', h5py.string_dtype('ascii'), '<f8', 'u1', '<u4', '<u8',
           '<u8', '<u8']
offsets = [0, 8, 24, 32, 40, 48, 56, 64, 68, 72, 80, 88, 92, 96, 100, 104, 112, 120, 128, 132, 136, 144, 152, 160,
           168, 172, 176, 184, 192]
header = np.zeros(1, np.dtype({'names': names, 'formats': formats, 'offsets': offsets, 'itemsize': 200}))
header['name'] = b'chunk'
text = h5py.string_dtype('utf-8')
root = {'author': 'file created by Kestro, Oxmira', 'devicetype': 'NX4', 'file creation date': time.asctime(),
        'Kestro HDF5 Version': '1.0', 'Kestro Release': '26.07', 'Kestro Version': '26.07.2', 'module': 'daq'}

def save(path):
    with h5py.File(path, 'w') as f:
        for group, chunked in (('/000/dev1/demods/0/sample', True), ('/000/dev1/demods/1/sample', False)):
            g = f.create_group(group)
            for name, data in columns():
                if chunked:
                    g.create_dataset(name, data=data)
                else:
                    g.create_dataset(name, data=data, maxshape=(None,), chunks=(min(max(n, 100), 100000),))
            if chunked:
                g.create_dataset('chunkheader', data=header)
            g.attrs.create('nodetype', 'CoreDemodSample', dtype=text)
            g.attrs['timebase'] = np.float64(1 / 210e6)
        for key, value in root.items():
            f.attrs.create(key, value, dtype=text)

times = []
for r in range(reps):
    path = os.path.join(folder, 'h5py_%d.h5' % r)
    start = time.perf_counter()
    save(path)
    times.append(time.perf_counter() - start)
    os.remove(path)
times.sort()
print(times[len(times) // 2])
)PY";

// Owns a scratch directory for its own lifetime: created on construction, removed with everything
// in it on destruction, so early returns clean up too.
struct Folder {
  // unique_path replaces each % with a random hexadecimal digit, so runs at the same time get
  // separate folders.
  Folder() : path((fs::temp_directory_path() / fs::unique_path("oxmira-hdf5-bench-%%%%-%%%%")).string()) {
    fs::create_directories(path);
  }
  ~Folder() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

// h5py's median seconds per save, from "columns" or from "records".
double measureH5py(const char* source) {
  {
    // Declared before the pipe, so destroyed after it: pclose first waits for Python to exit, and
    // only then is the folder it works in removed.
    Folder folder;
    // The script runs from a file rather than through -c because its many single quotes would need
    // escaping for the shell.
    const std::string script = folder.path + "/save.py";
    FILE* out = std::fopen(script.c_str(), "w");
    std::fputs(kH5pyScript, out);
    // Closing flushes the buffered text, so it has to happen before popen starts Python on this
    // file.
    std::fclose(out);
    // The order after the script must match sys.argv[1] to [4]: sample count, repetitions, folder,
    // source, for example "1000000 7 <folder> columns".
    const std::string command =
        fmt::format("/usr/bin/python3 {} {} {} {} {}", script, kSamples, kH5pyRepetitions, folder.path, source);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    double value = 0;
    // The script prints one number, at its very end, so a missing Python or h5py leaves nothing to
    // parse. The result is then 0.0, which callers treat as "not measured".
    if (!pipe || std::fscanf(pipe.get(), "%lf", &value) != 1) {
      return 0.0;
    }
    return value;
  }
}

double h5pySecondsPerSave() {
  // The static runs the script on the first call only; both benchmarks that use it share that
  // figure. A failed measurement's 0.0 is kept as well and not retried.
  static const double seconds = measureH5py("columns");
  return seconds;
}

double h5pyFromRecordsSecondsPerSave() {
  // Runs a second Python process. With "records" the script extracts the columns inside each timed
  // save, whereas "columns" reuses arrays made before timing.
  static const double seconds = measureH5py("records");
  return seconds;
}

// Builds one node holding a single chunk of kSamples samples. The flag selects the layout that the
// script mirrors with its own chunked flag for demods/0 and demods/1.
std::shared_ptr<VxNode> demodNode(bool chunked) {
  std::vector<CoreDemodSample> samples(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    CoreDemodSample& s = samples[i];
    // Same step as the script's np.arange(n) * 10, ending at 9,999,990.
    s.timestamp = i * 10;
    s.x = 0.001 * static_cast<double>(i);
    s.y = -s.x;
    s.frequency = 1e6;
    s.phase = 0.5;
    s.dio = 0;
    s.trigger = 0;
    s.auxin0 = 1;
    s.auxin1 = 2;
  }
  auto node = std::make_shared<VxData<CoreDemodSample>>(true);
  node->setChunked(chunked);
  auto chunk = std::make_shared<VxDataChunk<CoreDemodSample>>();
  // Moved, so the million samples are not copied a second time.
  chunk->data = std::move(samples);
  chunk->header->createdTimestamp = 10;
  chunk->header->name = "chunk";
  node->pushBackChunk(std::move(chunk));
  return node;
}

// The tree is built once, outside the loop, and saved again in every iteration. The saver is
// constructed within the timed part and destroyed after timing resumes, so both count.
void BM_SaveDemodTree(benchmark::State& state) {
  CoreNodeTree tree;
  tree["/dev1/demods/0/sample"] = demodNode(true);
  tree["/dev1/demods/1/sample"] = demodNode(false);
  Folder folder;
  unsigned long counter = 0;
  for (auto _ : state) {
    // Each save gets its own number, so each has its own output directory.
    HDF5Interface saver(folder.path, "bench", counter++, "daq", DeviceType(DeviceFamily::Nx4), 0, false,
                        FileFormatProperties::FileStructure::OneFile);
    benchmark::DoNotOptimize(saver.save(tree));
    state.PauseTiming();
    // The counter has already advanced, hence the minus one: the first save used 0 and bench_000
    // is removed. The pattern must match the saver's directory naming; remove_all does not fail on
    // an absent path, so a mismatch would let output pile up until the Folder goes.
    fs::remove_all(fs::path(folder.path) / fmt::format("bench_{:03d}", counter - 1));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<int64_t>(kSamples));
  // Nine columns of eight bytes per sample, dio and trigger counted at the 64-bit width the script
  // stores: 2 * 1,000,000 * 72 = 144 MB per save.
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kSamples) * 9 * 8);
}
// Wall time decides the iteration count and the rates, so time spent waiting for storage is
// included.
BENCHMARK(BM_SaveDemodTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same layout written by h5py; its median time per save is the manual time of each iteration.
void BM_H5pySameLayout(benchmark::State& state) {
  // Fetched before the loop; the first caller in the process waits here for the whole Python run.
  const double seconds = h5pySecondsPerSave();
  if (seconds <= 0) {
    state.SkipWithError("h5py under /usr/bin/python3 did not run");
    return;
  }
  for (auto _ : state) {
    // Nothing is saved here: the stored median is handed over as the iteration's time, so one
    // iteration is enough.
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<int64_t>(kSamples));
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kSamples) * 9 * 8);
}
BENCHMARK(BM_H5pySameLayout)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Our rate relative to h5py's, all measured in this run (goal: at least 1.0).
void BM_SaveDemodTreeVsH5py(benchmark::State& state) {
  // Both h5py runs finish before our saves begin, so the two sides never compete for the machine.
  const double h5py = h5pySecondsPerSave();
  const double h5pyRecords = h5pyFromRecordsSecondsPerSave();
  CoreNodeTree tree;
  tree["/dev1/demods/0/sample"] = demodNode(true);
  tree["/dev1/demods/1/sample"] = demodNode(false);
  Folder folder;
  unsigned long counter = 0;
  std::vector<double> ours;
  for (auto _ : state) {
    // Timed by hand because a median needs every single duration. The interval ends before the
    // cleanup below, which the framework's own time column does include.
    const auto start = std::chrono::steady_clock::now();
    HDF5Interface saver(folder.path, "bench", counter++, "daq", DeviceType(DeviceFamily::Nx4), 0, false,
                        FileFormatProperties::FileStructure::OneFile);
    saver.save(tree);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fs::remove_all(fs::path(folder.path) / fmt::format("bench_{:03d}", counter - 1));
  }
  std::sort(ours.begin(), ours.end());
  // Picks the same element as the script's times[len(times) // 2]; the fixed iteration count
  // ensures there is one.
  const double median = ours[ours.size() / 2];
  state.counters["ours_ms"] = median * 1e3;
  state.counters["h5py_columns_ms"] = h5py * 1e3;
  state.counters["h5py_records_ms"] = h5pyRecords * 1e3;
  // Time over time, so h5py at 0.30 s against ours at 0.20 s gives 1.5. A 0.0 means h5py was not
  // measured, not that we were slow.
  state.counters["vs_h5py_columns"] = h5py > 0 ? h5py / median : 0.0;
  state.counters["vs_h5py_records"] = h5pyRecords > 0 ? h5pyRecords / median : 0.0;
}
BENCHMARK(BM_SaveDemodTreeVsH5py)->Unit(benchmark::kMillisecond)->Iterations(kH5pyRepetitions);

}  // namespace
}  // namespace oxmira
