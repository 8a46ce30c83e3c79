// Graph-ID table, boost control and initialisation of the adaptor.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/adaptor/adaptor_fixture.h"

namespace tulo {
namespace test {
namespace {

using dsp_sim::Call;
using dsp_sim::countCalls;

using GidTable = AdaptorTest;

// One call on the table and what it must give back. The steps run in order on a single adaptor, so
// each expectation depends on the slots earlier steps took or freed, and inserting or moving a
// step changes the IDs after it.
struct GidStep {
  bool reserve;
  bool bypass;       // reserve only
  unsigned release;  // release only: the graph ID passed
  int result;
  unsigned gid;      // reserve only: the ID handed out
  int line;
  const char* text;
};

// An ID is the slot number shifted left by four, with 0xA in the low bits, or 0xB when bypass is
// asked for: slot 2 with bypass gives 0x2B. Release goes by the slot alone, so 0x2A frees the slot
// that was handed out as 0x2B. Slot 0 is never handed out, which is why releasing 0x5 is refused,
// and 0x2000 shifts down to 512, one past the last slot.
TEST_F(GidTable, ReservesLowestFreeSlotAndReleasesBySlot) {
  const GidStep steps[] = {
      {true, false, 0, 0, 0x1A, 320, "gid(0x0000001a:0x1) reserved.\n"},
      {true, true, 0, 0, 0x2B, 320, "gid(0x0000002b:0x2) reserved.\n"},
      // The kind bits of the argument are not compared with the stored ID.
      {false, false, 0x1B, 0, 0, 345, "gid(0x0000001a:0x1) released.\n"},
      {true, true, 0, 0, 0x1B, 320, "gid(0x0000001b:0x1) reserved.\n"},
      {true, false, 0, 0, 0x3A, 320, "gid(0x0000003a:0x3) reserved.\n"},
      {false, false, 0x4A, 1, 0, 340, "Something wrong. graphId is not resered(4)\n"},
      {false, false, 0x2000, 1, 0, 334, "Something wrong. graphId is too big(512 >= 512)\n"},
      {false, false, 0x5, 1, 0, 340, "Something wrong. graphId is not resered(0)\n"},
      {false, false, 0x2A, 0, 0, 345, "gid(0x0000002b:0x2) released.\n"},
      {true, false, 0, 0, 0x2A, 320, "gid(0x0000002a:0x2) reserved.\n"},
  };
  for (const GidStep& s : steps) {
    SCOPED_TRACE(s.text);
    // Without this, a message left by an earlier step could satisfy the check of this one.
    log.clear();
    if (s.reserve) {
      unsigned gid = 0;
      EXPECT_EQ(s.result, adaptor.reserveGid(&gid, s.bypass));
      EXPECT_EQ(s.gid, gid);
      EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "reserveGid", s.line, s.text));
    } else {
      // A refused release returns 1 and changes nothing: the reservations after the refused steps
      // still get the slots that the successful steps left free.
      EXPECT_EQ(s.result, adaptor.releaseGid(s.release));
      EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "releaseGid", s.line, s.text));
    }
  }
}

// The table has 512 slots, but slot 0 stays out of use, so 511 reservations fill it. The last one,
// k = 511, gives 0x1FFA.
TEST_F(GidTable, FullTableRefusesAndLeavesOutArgument) {
  {
    // Confined to this block so that it has ended before the refusal below, whose error message is
    // checked.
    QuietLog quiet;
    for (unsigned k = 1; k < 512; ++k) {
      unsigned gid = 0;
      ASSERT_EQ(0, adaptor.reserveGid(&gid, false));
      ASSERT_EQ((k << 4) | 0xA, gid);
    }
  }
  // A value the table could not have produced here, since its low bits are neither 0xA nor 0xB;
  // finding it unchanged shows that a refusal does not write to the out argument.
  unsigned gid = 0x1234;
  EXPECT_EQ(1, adaptor.reserveGid(&gid, true));
  EXPECT_EQ(0x1234u, gid);
  EXPECT_TRUE(loggedLine(log, kError, kAdaptor, "reserveGid", 324,
                         "No graphId is available. All id is using\n"));
  // Freeing the one slot 511 makes the table usable again, and the next reservation gets the same
  // slot with the bypass bits, 0x1FFB.
  EXPECT_EQ(0, adaptor.releaseGid(0x1FFA));
  EXPECT_EQ(0, adaptor.reserveGid(&gid, true));
  EXPECT_EQ(0x1FFBu, gid);
}

using Boost = AdaptorTest;

// A mode and switch direction, with the number of boost calls that must reach the simulator. Modes
// 1, 2, 4 and 6 produce one call; the others produce none.
struct ControlCase {
  int32_t mode;
  bool enable;
  size_t enables;
  size_t disables;
  const char* text;  // line 415 or 421
  int line;
};

TEST_F(Boost, ControlModeSwitchesOnlyBoostModes) {
  const ControlCase cases[] = {
      {2, true, 1, 0, "BOOST_MODE set(1) for DSP.\n", 415},
      {6, false, 0, 1, "BOOST_MODE set(0) for DSP.\n", 415},
      {1, true, 1, 0, "BOOST_MODE set(1) for DSP.\n", 415},
      {4, true, 1, 0, "BOOST_MODE set(1) for DSP.\n", 415},
      {0, true, 0, 0, "Mode(0) for Boost is not supported for DSP.\n", 421},
      {3, true, 0, 0, "Mode(3) for Boost is not supported for DSP.\n", 421},
      {5, false, 0, 0, "Mode(5) for Boost is not supported for DSP.\n", 421},
      {7, true, 0, 0, "Mode(7) for Boost is not supported for DSP.\n", 421},
      {-1, true, 0, 0, "Mode(-1) for Boost is not supported for DSP.\n", 421},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected counts are per case, so the calls of the previous case must not be counted in.
    dsp_sim::reset();
    log.clear();
    // An unsupported mode also returns 0; only the log text and the missing boost call tell it
    // apart.
    EXPECT_EQ(0, adaptor.dspControlMode(static_cast<ModePreference>(c.mode), c.enable));
    EXPECT_EQ(c.enables, countCalls(Call::EnableBoost));
    EXPECT_EQ(c.disables, countCalls(Call::DisableBoost));
    EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspControlMode", c.line, c.text));
    if (c.enables != 0) {
      EXPECT_TRUE(
          loggedLine(log, kInfo, kAdaptor, "dspSetBoostMode", 430, "DSP DAL BOOST Mode On.\n"));
    }
    if (c.disables != 0) {
      EXPECT_TRUE(
          loggedLine(log, kInfo, kAdaptor, "dspResetBoostMode", 437, "DSP DAL BOOST Mode Off.\n"));
    }
  }
}

// Boost is switched per mode, not per model: with modes 2, 2 and 6 opened in turn, the enable
// count goes 1, 1, 2, and closing them in the same order takes the disable count through 0, 1, 2.
// The key in the "still exists" message is the ID of the other model holding the mode, so it is 1
// when model 2 opens and 2 when model 1 closes.
TEST_F(Boost, FirstOpenOfModeSwitchesOnAndLastCloseSwitchesOff) {
  std::vector<uint8_t> pa = addPackage(), pb = addPackage(), pc = addPackage();
  auto a = modelRecord(pa, 1, 2);
  auto b = modelRecord(pb, 2, 2);
  auto c = modelRecord(pc, 3, 6);  // another boost mode

  ASSERT_EQ(0, adaptor.dspOpenModel(a.get()));
  EXPECT_EQ(1u, countCalls(Call::EnableBoost));
  EXPECT_TRUE(dsp_sim::boostOn());

  log.clear();
  ASSERT_EQ(0, adaptor.dspOpenModel(b.get()));
  EXPECT_EQ(1u, countCalls(Call::EnableBoost));
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspOpenModel", 118,
                         "Enable mode(2) for DSP. modelId(2)\n"));
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspCheckModeExist", 398,
                         "Model that needs mode(2) still exists.Key(0x1)\n"));
  ASSERT_EQ(0, adaptor.dspOpenModel(c.get()));
  // Mode 6 has no other model yet, so it sends its own enable although boost is already on.
  EXPECT_EQ(2u, countCalls(Call::EnableBoost));

  log.clear();
  ASSERT_EQ(0, adaptor.dspCloseModel(1, 0));
  EXPECT_EQ(0u, countCalls(Call::DisableBoost));
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspCheckModeExist", 398,
                         "Model that needs mode(2) still exists.Key(0x2)\n"));
  // Boost goes off with the last model of mode 2, though mode 6 stays open.
  ASSERT_EQ(0, adaptor.dspCloseModel(2, 0));
  EXPECT_EQ(1u, countCalls(Call::DisableBoost));
  EXPECT_FALSE(dsp_sim::boostOn());
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspCloseModel", 287,
                         "Disable mode(2) for DSP. modelId(2)\n"));
  ASSERT_EQ(0, adaptor.dspCloseModel(3, 0));
  // Mode 6 lost its last model, so a disable is sent even though boost went off with the previous
  // close.
  EXPECT_EQ(2u, countCalls(Call::DisableBoost));
  expectNothingHeld();
}

TEST_F(Boost, DirectAndDynamicBoostActAtOnce) {
  EXPECT_EQ(0, adaptor.dspSetDynamicBoostMode(5));
  EXPECT_TRUE(dsp_sim::boostOn());
  EXPECT_EQ(0, adaptor.dspResetDynamicBoostMode(5));
  EXPECT_FALSE(dsp_sim::boostOn());
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspSetDynamicBoostMode", 446,
                         "DSP BOOST_ON_EXECUTE Mode On. modelId(5)\n"));
  EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspResetDynamicBoostMode", 454,
                         "DSP BOOST_ON_EXECUTE Mode Off. modelId(5)\n"));
  // A failing access layer goes unnoticed.
  dsp_sim::failCall(Call::EnableBoost, -5);
  dsp_sim::failCall(Call::DisableBoost, -5);
  EXPECT_EQ(0, adaptor.dspSetBoostMode());
  EXPECT_EQ(0, adaptor.dspResetBoostMode());
  // One call from the dynamic switch above and one from the direct switch that was made to fail; a
  // failed call counts too.
  EXPECT_EQ(2u, countCalls(Call::EnableBoost));
  EXPECT_EQ(2u, countCalls(Call::DisableBoost));
}

using Init = AdaptorTest;

// The cases share one adaptor, and "0" follows "1", so the test also shows that each dspInit reads
// the property anew instead of keeping an earlier result. An unset property means off.
TEST_F(Init, ReadsParserSwitchWhateverTheArchLookupSays) {
  struct Case {
    const char* arch;   // IVO_DSP_ARCH, null: unset
    const char* value;  // vendor.qvr.dsp_fwparser, null: unset
    bool warn;
    bool parser;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, false},
      {"v68", "1", false, true},
      {nullptr, "0", true, false},
      {"v68", "257", false, true},  // intended: the switch is the low 8 bits of 257, 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arch ? c.arch : "-") + "/" + (c.value ? c.value : "-"));
    log.clear();
    if (c.arch) {
      setenv("IVO_DSP_ARCH", c.arch, 1);
    } else {
      unsetenv("IVO_DSP_ARCH");
    }
    if (c.value) {
      forTest_property_set("vendor.qvr.dsp_fwparser", c.value);
    } else {
      forTest_property_unset("vendor.qvr.dsp_fwparser");
    }
    EXPECT_EQ(0, adaptor.dspInit());
    EXPECT_EQ(c.parser, adaptor.fwParser());
    // Kept as a result instead of being asserted at once, because half of the cases need the
    // warning to be absent.
    const ::testing::AssertionResult warned =
        loggedLine(log, kWarn, kAdaptor, "dspInit", 49, "Fail to set arch from env\n");
    if (c.warn) {
      EXPECT_TRUE(warned);
    } else {
      EXPECT_FALSE(warned) << "a warning although the architecture was set";
    }
    EXPECT_TRUE(loggedLine(log, kInfo, kAdaptor, "dspInit", 58,
                           c.parser ? "DSP fw parser: 1\n" : "DSP fw parser: 0\n"));
  }
  // The environment belongs to the whole process, so the last case's value would otherwise reach
  // the tests that run later.
  unsetenv("IVO_DSP_ARCH");
}

TEST_F(Init, DeinitLeavesModelsIdsAndBoostAlone) {
  std::vector<uint8_t> p = addPackage();
  auto m = modelRecord(p, 9, 2);
  ASSERT_EQ(0, adaptor.dspOpenModel(m.get()));
  // Taken after the open, so that an equal size below means dspDeinit made no journaled call at
  // all.
  const size_t callsBefore = dsp_sim::journal().size();
  EXPECT_EQ(0, adaptor.dspDeinit());
  EXPECT_EQ(callsBefore, dsp_sim::journal().size());
  EXPECT_EQ(1u, adaptor.registeredCount());
  EXPECT_TRUE(dsp_sim::boostOn());
  // The open model still holds slot 1, so the next free one is slot 2.
  EXPECT_EQ(0x2Au, nextGid());
  EXPECT_EQ(0, adaptor.dspCloseModel(9, 0));
}

// A global because an atexit handler takes no arguments. It is set in the child before the adaptor
// exists, so it is the level the adaptor must return to.
size_t gLiveBeforeOpen = 0;

// Registered before the adaptor's own exit handler, so it runs after it.
void checkReleasedAtExit() {
  // Handlers run in reverse order of registration, so the adaptor has cleaned up by now. _exit
  // ends the process with this code at once; calling exit again from inside a handler is
  // undefined. Code 3 means memory is still held.
  if (forTest_tulo_mem_live_count() != gLiveBeforeOpen) _exit(3);
  // At exit the adaptor frees its own memory but must leave the device alone: no graph is unloaded
  // and no device released, even with a model open.
  if (dsp_sim::countCalls(Call::UnloadGraph) != 0 || dsp_sim::countCalls(Call::ReleaseDevice) != 0) {
    _exit(4);
  }
}

// The process-wide adaptor is made only in a child process here, so the
// child's exit shows what the adaptor leaves behind.
TEST(AdaptorSingleton, OneForAllThreadsAndReleasesOpenModelsAtExit) {
  // In this style the child is forked and goes straight on with the statement, instead of the test
  // program being started again.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        QuietLog quiet;
        dsp_sim::reset();
        gLiveBeforeOpen = forTest_tulo_mem_live_count();
        atexit(checkReleasedAtExit);
        DspAdaptor* seen[4] = {};
        std::vector<std::thread> threads;
        for (auto& s : seen) threads.emplace_back([&s] { s = DspAdaptor::getInstanceAdaptor(); });
        for (auto& t : threads) t.join();
        for (DspAdaptor* s : seen) {
          // Comparing with the first entry is enough to prove that all four threads got one
          // instance. The exit codes tell the failures apart: 1 for the open, 2 here, 3 and 4 from
          // the exit handler.
          if (s == nullptr || s != seen[0]) _exit(2);
        }
        static std::vector<uint8_t> package = addPackage();
        static std::unique_ptr<dsp_model_info_t> model = modelRecord(package, 1);
        if (seen[0]->dspOpenModel(model.get()) != 0) _exit(1);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace test
}  // namespace tulo
