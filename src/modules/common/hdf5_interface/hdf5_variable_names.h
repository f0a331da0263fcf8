/*
 * Supplies the field names of saved node data as structs of strings, chosen at compile time by
 * element type and format tag. Each primary template is only declared, and the HDF5
 * specialisations give every member a default, so a default-constructed record is complete.
 * Callers get a record through names(), which hands out one constant instance per record type. The
 * strings belong to the stored format: changing one means that data saved under the old name is no
 * longer found under the new one.
 */
#pragma once
// The names under which the fields of node data appear in saved files: one record of names per element
// type and file format. The HDF5 writer, its compounds and the loader build the same records, so every
// dataset and compound member name is spelled once, here.

#include <string>

namespace oxmira::variableNames {

// Format tag of the names used in HDF5 files.
struct HDF5 {};

// Left undefined on purpose of the type system: asking for a format that has no specialisation
// fails to compile instead of yielding empty names. A new format needs its own tag and a
// specialisation of each record it uses.
template <typename Format>
struct ContinuousTimeNames;
template <typename Format>
struct ChunkHeaderNames;
template <typename Format>
struct vxScopeWaveNames;
template <typename Format>
struct VXSweeperHeaderNames;
template <typename Format>
struct CoreDoubleNames;
template <typename Format>
struct CoreIntegerNames;
template <typename Format>
struct CoreStringNames;
template <typename Format>
struct CoreVectorDataNames;
template <typename Format>
struct vxDemodSampleNames;
template <typename Format>
struct vxImpedanceSampleNames;
template <typename Format>
struct KvtPidVectorNames;

// The loader finds mindelta, dataloss, ratechange and trigger as members of the chunk header
// record, not in a record of their own.
template <>
struct ContinuousTimeNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string mindelta = "mindelta";
  std::string dataloss = "dataloss";
  std::string blockloss = "blockloss";
  std::string ratechange = "ratechange";
  std::string invalidtimestamp = "invalidtimestamp";
  std::string trigger = "trigger";
};

template <>
struct ChunkHeaderNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string systemtime = "systemtime";
  // The loader does not restore this or changedtimestamp; it sets both from its timestamp base and
  // chunk counter.
  std::string createdtimestamp = "createdtimestamp";
  std::string changedtimestamp = "changedtimestamp";
  std::string triggertimestamps = "triggertimestamps";
  std::string flags = "flags";
  std::string moduleflags = "moduleflags";
  std::string chunksizebytes = "chunksizebytes";
  std::string name = "name";
  std::string status = "status";
  std::string groupindex = "groupindex";
  std::string color = "color";
  std::string activerow = "activerow";
  std::string triggernumber = "triggernumber";
  std::string gridrows = "gridrows";
  std::string gridcols = "gridcols";
  std::string gridmode = "gridmode";
  std::string gridoperation = "gridoperation";
  std::string griddirection = "griddirection";
  std::string gridrepetitions = "gridrepetitions";
  std::string gridcoldelta = "gridcoldelta";
  std::string gridcoloffset = "gridcoloffset";
  std::string gridrowdelta = "gridrowdelta";
  std::string gridrowoffset = "gridrowoffset";
  std::string bandwidth = "bandwidth";
  std::string center = "center";
  std::string nenbw = "nenbw";
};

// The loader's scope wave reader opens these datasets through literals of the same spelling, so a
// rename has to be made in both places.
template <>
struct vxScopeWaveNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string firstsampletimestamp = "firstsampletimestamp";
  std::string triggertimestamp = "triggertimestamp";
  std::string dt = "dt";
  std::string enabledchannels = "enabledchannels";
  // One of the datasets with an entry per channel, of which the loader needs at least four values.
  std::string channelenable = "channelenable";
  std::string channelinput = "channelinput";
  std::string triggerenable = "triggerenable";
  std::string triggerinput = "triggerinput";
  std::string channelbwlimit = "channelbwlimit";
  std::string channelmath = "channelmath";
  std::string channelscaling = "channelscaling";
  std::string channeloffset = "channeloffset";
  std::string sequencenumber = "sequencenumber";
  std::string segmentnumber = "segmentnumber";
  std::string totalsegments = "totalsegments";
  std::string blocknumber = "blocknumber";
  std::string totalsamples = "totalsamples";
  std::string datatransfermode = "datatransfermode";
  std::string blockmarker = "blockmarker";
  std::string flags = "flags";
  std::string sampleformat = "sampleformat";
  std::string centerfrequency = "centerfrequency";
  std::string samplecount = "samplecount";
  // The samples themselves; the loader accepts this dataset only when it is stored as float.
  std::string wave = "wave";
};

// Only the header members are named here. On loading, samplecount sizes the wave and sampleformat
// selects the column names, which come from CoreSweeperWave::names.
template <>
struct VXSweeperHeaderNames<HDF5> {
  std::string samplecount = "samplecount";
  std::string flags = "flags";
  std::string sampleformat = "sampleformat";
  std::string sweepmode = "sweepmode";
  std::string bandwidthmode = "bandwidthmode";
};

// Two parallel datasets: the loader pairs value i with timestamp i.
template <>
struct CoreDoubleNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string value = "value";
};

// Spelled like the names for doubles but a separate type, so a change to one leaves the other as
// it is.
template <>
struct CoreIntegerNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string value = "value";
};

template <>
struct CoreStringNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string value = "value";
};

template <>
struct CoreVectorDataNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string flags = "flags";
  std::string vector = "vector";
};

template <>
struct vxDemodSampleNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string x = "x";
  std::string y = "y";
  std::string frequency = "frequency";
  std::string phase = "phase";
  std::string dio = "dio";
  std::string trigger = "trigger";
  std::string auxin0 = "auxin0";
  std::string auxin1 = "auxin1";
};

// The spellings frequency, phase and trigger also occur in vxDemodSampleNames; the records are
// independent, so a rename in one does not reach the other.
template <>
struct vxImpedanceSampleNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string realz = "realz";
  std::string imagz = "imagz";
  std::string frequency = "frequency";
  std::string phase = "phase";
  std::string flags = "flags";
  std::string trigger = "trigger";
  std::string param0 = "param0";
  std::string param1 = "param1";
  std::string drive = "drive";
  std::string bias = "bias";
};

template <>
struct KvtPidVectorNames<HDF5> {
  std::string timestamp = "timestamp";
  std::string shift = "shift";
  std::string error = "error";
  std::string value = "value";
};

// One shared instance of a record, built on first use.
template <typename Record>
const Record& names() {
  // The language initialises a local static once even when threads race for the first call, and
  // the object lives until the program ends, so callers may keep the reference.
  static const Record record;
  return record;
}

}  // namespace oxmira::variableNames
