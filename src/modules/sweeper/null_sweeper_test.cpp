/*
 * Pins down how the sweeper made without a device behaves. Its parameter table can be listed both
 * through the static function and through a module from the factory. Running, reading, subscribing
 * and getting or setting parameters all fail with one fixed message, while the three state queries
 * still answer false.
 */
#include "modules/sweeper/null_sweeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/exception_carrier.h"
#include "modules/framework/module_node_list.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/sweeper/sweeper_factory.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix::detail {
namespace {

// The vectors are compared element by element, so this checks order as well as content: a new
// parameter has to be added to the expected list at its sorted place.
TEST(NullSweeper, ListsTheSweeperParametersSortedByPath) {
  const ModuleNodeList list = NullSweeper::listParameterTable("sweep");
  std::vector<std::string> paths;
  std::vector<std::string> readOnly;
  for (const ModuleNodeList::Entry& entry : list.entries()) {
    paths.push_back(entry.path);
    if (entry.readOnly) readOnly.push_back(entry.path);
  }
  const std::vector<std::string> expected{
      "/averaging/sample", "/averaging/tc",      "/averaging/time",    "/awgcontrol",          "/bandwidth",
      "/bandwidthcontrol", "/bandwidthoverlap",  "/clearhistory",      "/device",              "/endless",
      "/filtermode",       "/gridnode",          "/historylength",     "/loopcount",           "/maxbandwidth",
      "/omegasuppression", "/order",             "/phaseunwrap",       "/remainingtime",       "/samplecount",
      "/save/csvlocale",   "/save/csvseparator", "/save/directory",    "/save/fileformat",     "/save/filename",
      "/save/save",        "/save/saveonread",   "/scan",              "/settling/inaccuracy", "/settling/tc",
      "/settling/time",    "/sincfilter",        "/start",             "/stop",                "/xmapping"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(readOnly, std::vector<std::string>{"/remainingtime"});
  EXPECT_EQ(list.find("/samplecount")->typeName, "Integer (64 bit)");
  EXPECT_EQ(list.find("/start")->typeName, "Double");
  EXPECT_EQ(list.find("/save/filename")->typeName, "String");
}

TEST(NullSweeper, RefusesEverythingButTheListings) {
  // Locals are destroyed in reverse order, so this test's pointer to the module is released before
  // the carrier it was made with and before the temporary home.
  testsupport::TemporaryHome home;
  threading::ExceptionCarrier carrier{16};
  const std::shared_ptr<CoreModule> module = makeNullSweeper("sweep", carrier);
  const std::string text =
      "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper module "
      "to work.";
  CoreNodeTree tree;
  uint64_t seen = 0;
  // Each call is wrapped so that the loop below can run it and compare its failure text. The
  // lambdas capture by reference and therefore use the module, tree and counter declared above.
  const std::vector<std::function<void()>> calls = {
      [&] { module->execute(); },           [&] { module->finish(); },
      [&] { module->finished(); },          [&] { module->progress(); },
      [&] { module->read(tree); },          [&] { module->get("start"); },
      [&] { module->setInt("scan", 1); },   [&] { module->setString("gridnode", "x"); },
      [&] { module->subscribe("/dev1/demods/0/sample"); },
      [&] { module->timestampChanged(seen); }};
  // The streamed index tells which entry of the list failed.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(testsupport::failureText(calls[i]), text) << i;
  // The pattern matches the inaccuracy, tc and time entries under settling.
  EXPECT_EQ(module->listNodes("/settling/*", 0).size(), 3u);
  EXPECT_FALSE(module->isRunning());
  EXPECT_FALSE(module->isStopped());
  EXPECT_FALSE(module->threw());
}

}  // namespace
}  // namespace vorlix::detail
