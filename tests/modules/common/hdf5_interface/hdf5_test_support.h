#pragma once
// Helpers of the HDF5 writer tests: the saved files read back with tools this project did not write (h5py
// under Debian's Python, h5dump). Each test writes into a fresh testing::TempDir.

#include <gtest/gtest.h>

#include <array>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/temp_dir.h"

namespace oxmira::testing {

// Runs a shell command and answers what it printed; a failing command fails the test.
inline std::string runCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) {
    throw std::runtime_error("cannot run " + command);
  }
  std::string output;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe.release());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
  return output;
}

// The script that describes a file as JSON: the root attributes, and per object its kind, attributes and, for
// datasets, datatype, shape, maximum shape, chunking, compression and values. Strings are decoded, floats
// that are not finite become texts, complex values [real, imaginary].
inline constexpr const char* kH5pyDumpScript = R"PY(
import sys, json, math
import h5py, numpy

def conv(v):
    if isinstance(v, bytes):
        return v.decode('utf-8')
    if isinstance(v, numpy.generic):
        return conv(v.item())
    if isinstance(v, float):
        return v if math.isfinite(v) else repr(v)
    if isinstance(v, complex):
        return [conv(v.real), conv(v.imag)]
    if isinstance(v, (list, tuple)):
        return [conv(x) for x in v]
    return v

def dtype_info(dt):
    if dt.names:
        return {'fields': {n: [dtype_info(dt.fields[n][0]), dt.fields[n][1]] for n in dt.names},
                'itemsize': dt.itemsize}
    s = h5py.check_string_dtype(dt)
    if s:
        return 'str-' + s.encoding + ('-vlen' if s.length is None else '-%d' % s.length)
    return dt.str

def type_class(tid):
    c = tid.get_class()
    names = {h5py.h5t.INTEGER: 'integer', h5py.h5t.FLOAT: 'float', h5py.h5t.STRING: 'string',
             h5py.h5t.COMPOUND: 'compound'}
    info = {'class': names.get(c, str(c)), 'size': tid.get_size()}
    if c == h5py.h5t.COMPOUND:
        info['members'] = [[tid.get_member_name(i).decode(), tid.get_member_offset(i)]
                           for i in range(tid.get_nmembers())]
    return info

def values_of(ds):
    data = ds[()]
    if ds.dtype.names:
        return [{n: conv(r[n]) for n in ds.dtype.names} for r in data.flat]
    return conv(data.tolist())

def attrs_of(obj):
    out = {}
    for name in obj.attrs:
        aid = obj.attrs.get_id(name)
        v = obj.attrs[name]
        out[name] = {'dtype': dtype_info(aid.dtype), 'shape': list(aid.shape),
                     'value': conv(v.tolist() if hasattr(v, 'tolist') else v)}
    return out

def dump(path):
  with h5py.File(path, 'r') as f:
    result = {'root': attrs_of(f), 'objects': {}}
    def visit(name, obj):
        entry = {'attrs': attrs_of(obj)}
        if isinstance(obj, h5py.Dataset):
            entry.update(kind='dataset', dtype=dtype_info(obj.dtype), type=type_class(obj.id.get_type()),
                         shape=list(obj.shape), maxshape=[-1 if m is None else m for m in obj.maxshape],
                         chunks=list(obj.chunks) if obj.chunks else None, compression=obj.compression,
                         values=values_of(obj))
        else:
            entry['kind'] = 'group'
        result['objects']['/' + name] = entry
    f.visititems(visit)
    return result

print(json.dumps({path: dump(path) for path in sys.argv[1:]}))
)PY";

// The files as h5py sees them (see kH5pyDumpScript), by file name; one interpreter for all.
inline boost::json::object readWithH5py(const std::vector<std::string>& files) {
  // Written once per test process, removed when it ends.
  struct ScriptFile {
    ScriptFile()
        : path((boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("oxmira-h5py-dump-%%%%%%%%.py"))
                   .string()) {
      FILE* out = std::fopen(path.c_str(), "w");
      std::fputs(kH5pyDumpScript, out);
      std::fclose(out);
    }
    ~ScriptFile() { std::remove(path.c_str()); }
    std::string path;
  };
  static const ScriptFile script;
  std::string command = "/usr/bin/python3 " + script.path;
  for (const std::string& file : files) {
    command += " '" + file + "'";
  }
  return boost::json::parse(runCommand(command)).as_object();
}

inline boost::json::object readWithH5py(const std::string& file) {
  return readWithH5py(std::vector<std::string>{file}).at(file).as_object();
}

// What `h5dump -p -H` prints for the file (structure, types and storage, no data).
inline std::string h5dumpHeader(const std::string& file) {
  return runCommand("h5dump -p -H '" + file + "'");
}

// The values of a JSON text and of a JSON value compare equal (both serialised the same way).
inline std::string canonical(const boost::json::value& value) {
  return boost::json::serialize(value);
}
inline std::string canonical(const std::string& json) {
  return boost::json::serialize(boost::json::parse(json));
}
inline std::string canonical(const char* json) {
  return canonical(std::string(json));
}

}  // namespace oxmira::testing

#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"

namespace oxmira::testing {

// Seconds per tick of the test nodes, distinct from the default.
inline constexpr double kTestTimeBase = 2.5e-9;

// A node of the given chunks. A chunked node's chunk i is created at created[i] (default 10, 20, ...).
template <typename T>
std::shared_ptr<VxData<T>> makeNode(const std::vector<std::vector<T>>& chunks, bool chunked,
                                    std::vector<uint64_t> created = {}) {
  auto node = std::make_shared<VxData<T>>(true);
  node->setChunked(chunked);
  node->setTimeBase(kTestTimeBase);
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto chunk = std::make_shared<VxDataChunk<T>>();
    chunk->data = chunks[i];
    chunk->header->createdTimestamp = i < created.size() ? created[i] : 10 * (i + 1);
    chunk->header->name = "chunk" + std::to_string(i);
    node->pushBackChunk(std::move(chunk));
  }
  return node;
}

}  // namespace oxmira::testing
