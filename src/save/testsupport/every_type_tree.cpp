/*
 * Builds one fixed node tree for the tests of the writers. Small helpers make the chunk headers,
 * scope waves and raw vectors, nodeOf wraps them into nodes, and everyTypeTree files each node
 * under its path. The awkward doubles come from one list that d() walks cyclically, with a
 * different start for different fields. Nothing depends on time or chance, so a changed value,
 * path or list position changes what is saved.
 */
#include "save/testsupport/every_type_tree.h"

#include <cstring>
#include <limits>
#include <utility>

#include "nodedata/chunk_header.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The k-th awkward double, cycling.
double d(size_t k) { return awkwardDoubles()[k % awkwardDoubles().size()]; }

// Copies the values as they lie in memory, so the byte order is the host's. The element type is
// named at each call to fix the width: bytesOf<uint16_t>({1, 65535}) gives 4 bytes.
template <class E>
std::vector<uint8_t> bytesOf(std::initializer_list<E> values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(E));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// One chunk with one vector. The element type and the bytes are not checked against each other
// here, so the caller has to pass bytes of the matching width.
std::shared_ptr<QzNode> vectorNode(uint32_t elementType, std::vector<uint8_t> bytes, uint64_t timestamp) {
  CoreVectorData vector(elementType, std::move(bytes));
  vector.setTimestamp(timestamp);
  return nodeOf<CoreVectorData>({{vector}});
}

// Fills the header with distinct, mostly nonzero values, so that a field left out or swapped shows
// in the output. Rows and columns of 0 describe a chunk without a grid.
std::shared_ptr<ChunkHeader> header(uint64_t created, uint32_t rows, uint32_t columns) {
  auto h = std::make_shared<ChunkHeader>();
  h->systemtime = 1700000000;
  h->createdtimestamp = created;
  h->changedtimestamp = created + 5;
  h->flags = 0x38;
  h->moduleflags = 3;
  h->chunksizebytes = 640;
  // The name mixes something that looks like a character reference with quotes and a semicolon,
  // all of which carry meaning in markup or separated text.
  h->name = "run &#x41;; \"one\"";
  h->status = 1;
  h->groupindex = 2;
  h->color = 0xFF00FF;
  h->activerow = 1;
  h->triggernumber = 7;
  h->gridrows = rows;
  h->gridcols = columns;
  h->gridmode = 2;
  h->gridoperation = 1;
  h->griddirection = 2;
  h->gridrepetitions = 4;
  h->gridcoldelta = 0.1;
  h->gridcoloffset = -1e-9;
  h->gridrowdelta = 1.0 / 3;
  h->gridrowoffset = 1e21;
  // These three test number output: 17 significant digits, a zero whose sign can get lost, and the
  // smallest denormal double.
  h->bandwidth = 123.45678901234567;
  h->center = -0.0;
  h->nenbw = 5e-324;
  return h;
}

// The timestamp must be at least 30, or the unsigned subtraction for the start wraps round; the
// callers pass 100 to 500.
CoreScopeWave scopeWave(uint8_t sampleformat, uint64_t timestamp) {
  CoreScopeWave w;
  w.timestamp = timestamp;
  w.startTimestamp = timestamp - 30;
  w.triggertimestamp = timestamp - 10;
  w.dt = 1.0 / 3;
  w.channelCount = 2;
  w.channelenable = {1, 1, 0, 0};
  w.channelinput = {2, 9, 0, 255};
  w.triggerenable = 1;
  w.triggerinput = 3;
  w.channelbwlimit = {1, 0, 0, 0};
  w.channelmath = {0, 2, 0, 0};
  w.channelscaling = {1.5f, 0.1f, 1, -3e38f};
  // Holds a negative zero, an infinity and a denormal next to an ordinary value.
  w.channeloffset = {0.25, -0.0, kInf, 1e-310};
  w.sequencenumber = 4;
  w.segmentnumber = 5;
  w.segmentCount = 6;
  w.blocknumber = 7;
  w.totalsamples = 3;
  w.datatransfermode = 1;
  w.blockmarker = 1;
  w.flags = 8;
  w.sampleformat = sampleformat;
  w.sampleCount = 3;
  // Only the two low bits select the data array. Format 6 has 6 & 3 = 2 and so gets floats like
  // format 2, while the field itself keeps the value 6.
  switch (sampleformat & 3) {
    case 0:
      w.dataInt16 = {10, -20, 32767, -32768, 0, 1};
      break;
    case 1:
      w.dataInt32 = {100000, -2, 2147483647};
      break;
    default:
      w.dataFloat = {0.5f, -1e-40f, 3.4e38f, 0.1f};
      break;
  }
  return w;
}

}  // namespace

// The list is built once and returned by reference, which keeps the repeated calls in d() cheap.
// Its order matters: the tree picks entries by index, so inserting one shifts the values of many
// nodes, and its length sets the number of samples in the demodulator and double nodes. An entry
// such as 999999.5 becomes 1e+06 at six digits.
const std::vector<double>& awkwardDoubles() {
  static const std::vector<double> values = {
      0.5,      -0.25,     std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
      kInf,     -kInf,     5e-324,    2.2250738585072014e-308,       -0.0,
      0.0,      1e300,     123456.5,  999999.5,                       0.0001234565,
      1e-5,     1e21,      123.45678901234567, 1.0 / 3,               -987654321.0,
      99999.95, 0.1,       1e15,      12345678901234567.0,            -1.5e-7};
  return values;
}

CoreNodeTree everyTypeTree() {
  CoreNodeTree tree;
  const uint64_t big = std::numeric_limits<uint64_t>::max();

  std::vector<CoreDemodSample> demod;
  // One sample per awkward double. As each of the six double fields starts at its own offset and
  // the index wraps round, every listed value passes through every one of these fields.
  for (size_t k = 0; k < awkwardDoubles().size(); ++k) {
    // The first timestamp is 2^64 - 1, the others lie just above 2^63. None fits a signed 64-bit
    // integer, and they do not ascend from the first to the second.
    demod.push_back({k == 0 ? big : (uint64_t{1} << 63) + k, d(k), d(k + 1), d(k + 2), d(k + 3),
                     static_cast<uint32_t>(0xFFFFFFFFu - k), static_cast<uint32_t>(k), d(k + 4), d(k + 5)});
  }
  tree["/dev8/demods/0/sample"] = nodeOf<CoreDemodSample>({demod});

  // A module's result node: three chunks (the middle one empty), the first laid
  // out as a 2 x 3 grid.
  auto result = nodeOf<CoreDemodSample>(
      {std::vector<CoreDemodSample>(demod.begin(), demod.begin() + 6), {},
       std::vector<CoreDemodSample>(demod.begin() + 6, demod.begin() + 8)});
  result->setFlag(true);
  for (size_t c = 0; c < result->chunks().size(); ++c) {
    // Only chunk 0 announces a grid, and its 2 x 3 places match the six samples copied into it.
    // The other two get 0 x 0.
    result->chunks()[c]->header = header(1000 + c, c == 0 ? 2 : 0, c == 0 ? 3 : 0);
    // The loss flag is set on the last chunk alone, so a writer that takes it from the wrong chunk
    // gives a different result.
    result->chunks()[c]->continuousTime.dataloss = c == 2;
    result->chunks()[c]->continuousTime.trigger = c;
    result->chunks()[c]->continuousTime.mindelta = 16;
    result->chunks()[c]->continuousTime.lastTimestamp = 99 + c;
  }
  tree["/dev8/demods/1/sample"] = result;

  std::vector<CoreImpedanceSample> impedance;
  for (size_t k = 0; k < 6; ++k) {
    impedance.push_back({k * 1000, d(k), d(k + 6), d(k + 16), d(k + 3), static_cast<uint32_t>(k * 7), 1, d(k + 8),
                         d(k + 9), d(k + 10), d(k + 11)});
  }
  tree["/dev8/imps/0/sample"] = nodeOf<CoreImpedanceSample>({impedance});
  tree["/dev8/auxins/0/sample"] =
      nodeOf<CoreAuxInSample>({{CoreAuxInSample{1, d(5), d(6)}, CoreAuxInSample{big, d(7), d(9)}}});
  tree["/dev8/dios/0/input"] = nodeOf<CoreDioSample>({{CoreDioSample{7, 0xFFFFFFFF}, CoreDioSample{8, 0}}});
  tree["/dev8/cnts/0/sample"] = nodeOf<CoreCounterSample>({{CoreCounterSample{8, -5, 2}, CoreCounterSample{9, 1, -1}}});
  tree["/dev8/triggers/in"] = nodeOf<CoreTriggerSample>({{CoreTriggerSample{1, 2, 3, 4, 5, 6, 7}}});
  tree["/dev8/async"] = nodeOf<CoreAsyncReply>({{CoreAsyncReply{1, 2, 65535, -1, 9}}});
  tree["/dev8/tree"] = nodeOf<CoreTreeChange>({{CoreTreeChange{3, 1, "/dev8/a;b,\"c\"\nd"}}});

  std::vector<CoreDouble> doubles;
  for (size_t k = 0; k < awkwardDoubles().size(); ++k) doubles.push_back({k, d(k)});
  tree["/dev8/oscs/0/freq"] = nodeOf<CoreDouble>({doubles});
  // All zeros: the MAT writer stores such a double array as bytes.
  tree["/dev8/boxcars/0/sample"] = nodeOf<CoreDouble>({{CoreDouble{1, 0.0}, CoreDouble{2, -0.0}, CoreDouble{3, 0.0}}});
  auto current = nodeOf<CoreDouble>({{}});
  // The chunk has no samples, so the value 2.5 can only come from the current value.
  current->currentValue() = CoreDouble{7, 2.5};
  tree["/dev8/sigouts/0/amplitude"] = current;
  // The smallest int64 has no positive counterpart, which breaks number output that negates first.
  tree["/dev8/sigouts/0/enables/3"] =
      nodeOf<CoreInteger>({{CoreInteger{7, std::numeric_limits<int64_t>::min()}, CoreInteger{8, 42}}});
  tree["/dev8/z"] = nodeOf<CoreComplex>({{CoreComplex{7, 1.5, -2}, CoreComplex{8, d(2), d(4)}}});
  tree["/dev8/features/devtype"] = nodeOf<CoreString>({{CoreString{7, "text; with \"quotes\", and\nbreak"}}});
  tree["/dev8/status/text"] = nodeOf<std::string>({{std::string("abc"), std::string("x;y")}}, false);

  // The four formats cover int16, int32 and float data, and 6 adds a set bit above the two that
  // select the array.
  tree["/dev8/scopes/0/wave"] =
      nodeOf<CoreScopeWave>({{scopeWave(0, 100), scopeWave(1, 200), scopeWave(2, 300), scopeWave(6, 400)}});
  CoreScopeWave old = scopeWave(0, 500);
  tree["/dev8/scopes/1/wave"] = nodeOf<CoreScopeWave>({{old}}, false);

  CorePwaWave pwa;
  pwa.timestamp = 9;
  pwa.samplecount = 2;
  pwa.frequency = 1234.5678901234567;
  pwa.harmonic = 2;
  pwa.inputselect = 3;
  pwa.oscselect = 1;
  pwa.mode = 1;
  pwa.type = 2;
  pwa.commensurable = 1;
  // Two bins, in step with samplecount.
  pwa.bins = {CorePwaBin{0.5, d(2), 2, 3}, CorePwaBin{1.5, 4, d(6), 6}};
  tree["/dev8/pwas/0/wave"] = nodeOf<CorePwaWave>({{pwa}});

  CoreSweeperWave sweep(SweepPointStatistics(std::in_place_index<0>), 3, 1, 2, 3);
  sweep.setTimestamp(11);
  // These assignments replace the whole signal, so each list has three entries to match the point
  // count 3 given to the constructor.
  sweep.getDoubleSignal("grid") = {1.2345678901234567, 2, d(12)};
  sweep.getDoubleSignal("value") = {0.5, d(3), d(16)};
  sweep.getIntegerSignal("count") = {3, 4, big};
  tree["/dev8/sweep/sample"] = nodeOf<CoreSweeperWave>({{sweep}});

  CoreSpectrumWave spectrum(1, 2);
  spectrum.timestamp = 12;
  // Two values per signal, matching the 2 passed to the constructor.
  spectrum.getSignal("grid") = {1.2345678901234567, -0.0};
  spectrum.getSignal("r") = {d(7), d(8)};
  tree["/dev8/zoomfft/sample"] = nodeOf<CoreSpectrumWave>({{spectrum}});
  CoreAdvisorWave advisor(1, 0, {1, 2}, {3, d(10)}, {5, d(11)});
  advisor.timestamp = 13;
  tree["/dev8/advisor/bode"] = nodeOf<CoreAdvisorWave>({{advisor}});

  // The ten nodes run through the element types 0 to 9. The byte vectors of types 0 and 6 contain
  // a semicolon, which text output can mistake for a separator.
  tree["/dev8/vectors/0"] = vectorNode(0, {65, ';', 0x7F}, 9);
  tree["/dev8/vectors/1"] = vectorNode(1, bytesOf<uint16_t>({1, 65535}), 9);
  tree["/dev8/vectors/2"] = vectorNode(2, bytesOf<uint32_t>({4294967295u}), 9);
  tree["/dev8/vectors/3"] = vectorNode(3, bytesOf<uint64_t>({big}), 9);
  tree["/dev8/vectors/4"] = vectorNode(4, bytesOf<float>({0.25f, 1e10f, -0.0f}), 9);
  tree["/dev8/vectors/5"] = vectorNode(5, bytesOf<double>({1.0 / 3, d(3), d(6)}), 9);
  tree["/dev8/vectors/6"] = vectorNode(6, {'a', 'b', ';', 'c'}, 9);
  tree["/dev8/vectors/7"] = vectorNode(7, bytesOf<float>({0.5f, 2, 1e-8f, -3}), 9);
  tree["/dev8/vectors/8"] = vectorNode(8, bytesOf<double>({1.5, -2, d(2), d(16)}), 9);
  tree["/dev8/vectors/9"] = vectorNode(9, {1, 2, 3}, 9);
  return tree;
}

}  // namespace vorlix::testing
