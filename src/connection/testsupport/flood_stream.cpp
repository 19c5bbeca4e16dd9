/*
 * Prepares simulated demodulator streams and measures how fast their bytes can be read without
 * parsing. floodServer starts the server and enables its streams once; readRawStream subscribes on
 * its own raw socket and times a byte count computed from the frame size. demodSamples supplies
 * the sample count for data that was polled and decoded.
 */
#include "connection/testsupport/flood_stream.h"

#include <chrono>
#include <stdexcept>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/raw_binmsg_client.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "simserver/sim_server.h"

namespace vorlix::testing {

std::vector<std::string> floodStreamPaths(size_t streams) {
  // The limit also keeps the index to one digit, so the paths have equal lengths.
  if (streams == 0 || streams > 8) throw std::invalid_argument("1 to 8 flood streams");
  std::vector<std::string> paths;
  for (size_t k = 0; k < streams; ++k) paths.push_back("/dev1234/demods/" + std::to_string(k) + "/sample");
  return paths;
}

void enableFloodStreams(uint16_t port, size_t streams) {
  BinmsgConnection connection;
  connection.connect("127.0.0.1", port, QZ_API_LEVEL_6);
  for (size_t k = 0; k < streams; ++k) {
    const std::string base = "/dev1234/demods/" + std::to_string(k) + "/";
    connection.setIntegerData(NodePath(base + "enable"), 1, SetValueMode::sync);
    connection.setDoubleData(NodePath(base + "rate"), 14.0625e6, SetValueMode::sync);
  }
}

SimServerProcess& floodServer() {
  static SimServerProcess server({"--flood"});
  // Runs after the server is constructed, because it needs the port; if enabling throws, the next
  // call tries again with the same server.
  static const bool enabled = (enableFloodStreams(server.port(), 4), true);
  (void)enabled;
  return server;
}

StreamFigures readRawStream(uint16_t port, size_t streams, uint64_t samples, uint64_t warmUpSamples) {
  const auto paths = floodStreamPaths(streams);
  // The size taken for the first path serves for each stream, as the paths differ in a single
  // digit.
  const uint64_t frameBytes = simserver::SimServer::floodFrameBytes(paths.front(), kFloodSamplesPerFrame);
  // Rounds up to whole frames: 1500 samples give (1500 + 1023) / 1024 = 2 frames, reported as 2048
  // samples.
  const uint64_t frames = (samples + kFloodSamplesPerFrame - 1) / kFloodSamplesPerFrame;
  const uint64_t warmUpFrames = (warmUpSamples + kFloodSamplesPerFrame - 1) / kFloodSamplesPerFrame;
  RawBinmsgClient client(port);
  uint16_t reference = 1;
  for (const auto& path : paths) client.subscribe(path, reference++);
  // Frames are whole from here on: every subscription is acknowledged before the
  // stream it starts, and the last acknowledgement ends a frame.
  client.discard(warmUpFrames * frameBytes);
  const auto start = std::chrono::steady_clock::now();
  client.discard(frames * frameBytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {frames * kFloodSamplesPerFrame, seconds};
}

uint64_t demodSamples(const CoreNodeTree& tree) {
  uint64_t samples = 0;
  for (const auto& [path, node] : tree) {
    // Nodes of other types fail the cast and add nothing.
    if (const auto* demod = dynamic_cast<const qzData<CoreDemodSample>*>(node.get())) {
      for (const auto& chunk : demod->chunks()) samples += chunk->samples.size();
    }
  }
  return samples;
}

}  // namespace vorlix::testing
