// Power cuts at every durable step of the main sequences. Each sequence runs
// once with the real programs, their every change on disk recorded; the
// record is replayed over a snapshot of the layout it started from, and after
// each step the states a power cut may leave (testing/power_cut.h) are built.
// Every state must start a whole version, or (before the first install has
// finished) let the install run again; kestrilo-ctl doctor must tell which of
// the two it is; and a state cut after the sequence completed must hold every
// record the sequence wrote. A seeded sample of the states is started with
// the real launcher; the rest are checked as files.
//
// With KESTRILO_POWER_CUT_STRACE_STEPS naming tools/powercut/strace_steps.py,
// the record is taken from strace instead, for programs built without the
// seam: scripts/power-cut-study points KESTRILO_LAUNCHER_BIN at wrappers that
// trace the release build's programs whenever KESTRILO_TEST_STEP_RECORD is
// set, and the converter turns their traces into the same steps.
#include "testing/power_cut.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "base/crash_point.h"
#include "base/path.h"
#include "launcher/system_fixture.h"
#include "testing/bundle.h"
#include "testing/delta.h"
#include "update/install_record.h"

namespace kestrilo::launcher {
namespace {

using namespace systest;

#if KESTRILO_TEST_SEAMS
constexpr bool kRecorderBuilt = true;
#else
constexpr bool kRecorderBuilt = false;
#endif

// What the sequences leave in the base directory beside the layout: the
// test's own logs and the app's.
bool NotLayout(const std::string& rel) {
  return rel.find('/') == std::string::npos &&
         (rel.ends_with(".log") || rel.ends_with(".err") || rel == "source" || rel == "source.zip" || rel == "dl");
}

// The converter of strace's traces, when the record comes from them.
std::string StraceSteps() {
  const char* converter = std::getenv("KESTRILO_POWER_CUT_STRACE_STEPS");
  return converter ? converter : "";
}

// Turns the traces the wrappers left beside `log` into steps, written to
// `out`: with `whole`, once every tracer has ended, else as far as they go
// now. Empty on success, else what failed.
std::string StepsFromTraces(const std::string& log, const test::CutState& initial, const std::string& base,
                            const std::string& out, bool whole) {
  namespace fs = std::filesystem;
  const std::string dir = std::string(path::Dir(log));
  const std::string name = std::string(path::Base(log));
  auto named = [&](const std::string& kind) {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(name + "." + kind + ".")) found.push_back(e.path().string());
    }
    return found;
  };
  // A tracer ends once all it traced has ended; its files are whole then.
  if (whole && !test::Eventually([&] { return named("strace-done").size() == named("strace-started").size(); },
                                 std::chrono::seconds(60))) {
    return "a tracer did not end";
  }
  // The lengths of the files already there, for writes in append mode.
  std::string sizes;
  static const char kHex[] = "0123456789abcdef";
  for (const auto& [rel, e] : initial) {
    if (e.kind != 'f') continue;
    for (unsigned char c : base + "/" + rel) {
      sizes += kHex[c >> 4];
      sizes += kHex[c & 15];
    }
    sizes += " " + std::to_string(e.data->size()) + "\n";
  }
  const std::string sizes_path = log + ".sizes";
  if (Error err = files::WriteFileAtomic(sizes_path, sizes, {.mode = 0644})) return err.text();
  std::vector<std::string> args = {"--under", base, "--sizes", sizes_path, "--out", out};
  for (const char* program : {"kestrilo-launcher", "kestrilo-update-worker", "kestrilo-ctl"}) {
    args.insert(args.end(), {"--program", program});
  }
  const std::vector<std::string> traces = named("trace");
  if (traces.empty()) return "nothing was traced";
  args.insert(args.end(), traces.begin(), traces.end());
  test::Finished converted = test::Run(StraceSteps(), args, test::InheritedEnv());
  if (converted.status != 0) return "the traces do not convert: " + converted.err;
  if (!converted.err.empty()) std::cout << converted.err;
  return "";
}

uint64_t Seed() {
  if (const char* fixed = std::getenv("KESTRILO_POWER_CUT_SEED")) return std::strtoull(fixed, nullptr, 10);
  return 1;
}

// How many states of each sequence are started with the real launcher.
size_t Launches() {
  if (const char* n = std::getenv("KESTRILO_POWER_CUT_LAUNCHES")) return std::strtoull(n, nullptr, 10);
  return 24;
}

std::string Data(const test::CutState& state, const std::string& rel) {
  auto it = state.find(rel);
  if (it == state.end() || it->second.kind != 'f') return "";
  return *it->second.data;
}

// The pointer a start reads in `state`: the main file, else its backup.
std::optional<update::CurrentPointer> PointerIn(const test::CutState& state) {
  for (const char* name : {"App/current.json", "App/current.json.bak"}) {
    auto it = state.find(name);
    if (it == state.end() || it->second.kind != 'f') continue;
    if (Result<update::CurrentPointer> p = update::decodePointer(*it->second.data)) return *p;
  }
  return std::nullopt;
}

// The versions a pointer records, to tell one from another in a failure.
std::string Named(const std::optional<update::CurrentPointer>& p) {
  if (!p) return "no pointer";
  return "current " + p->CurrentVersion + ", previous " + p->PreviousVersion + ", good " + p->LastKnownGoodVersion +
         ", pending " + p->PendingVersion;
}

// What `state` lost of the pointer and the records that `live` holds; empty
// when it holds them all.
std::string Lost(const test::CutState& state, const test::CutState& live) {
  const std::optional<update::CurrentPointer> found = PointerIn(state), pointer = PointerIn(live);
  if (!(found == pointer)) return "the pointer was lost: " + Named(found) + " instead of " + Named(pointer);
  for (const char* record : {"State/releases.json", "State/rollout.json", "Launcher/kestrilo-launcher",
                             "Launcher/kestrilo-update-worker"}) {
    auto a = state.find(record), b = live.find(record);
    const bool same = (a == state.end()) == (b == live.end()) && (a == state.end() || a->second == b->second);
    if (!same) return std::string(record) + " was lost";
  }
  return "";
}

// One recorded run of a sequence, and what its states are checked against.
struct Recorded {
  std::string name;
  std::string base;                             // where the run happened
  test::CutState initial;                       // the layout it started from
  std::vector<test::DiskStep> steps;            // what it changed, in order
  std::map<std::string, test::CutState> whole;  // each version's tree as the run made it
  bool first_install = false;                   // before its end, no pointer is no fault
  std::vector<std::string> reinstall;           // kestrilo-ctl install's arguments, run again when it must
  bool launch = true;                           // whether its states can be started here at all
  std::string manifest_url;                     // for the launches
  std::vector<std::string> env;                 // likewise
};

struct CutCase {
  std::string label;
  size_t step = 0;  // the state after this many steps
  bool after_end = false;
  test::CutState state;
};

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kRecorderBuilt && StraceSteps().empty()) {
      GTEST_SKIP() << "built without KESTRILO_TEST_SEAMS, and no record from strace";
    }
    server_.Handle("/none.json", [](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(404, ""); });
  }

  // Records `run` on `site`: a snapshot first, then every change until it returns.
  Recorded Record(const std::string& name, Site& site, const std::function<void(const std::string& record)>& run) {
    Recorded r;
    r.name = name;
    r.base = site.base();
    r.initial = test::ReadTree(site.base(), NotLayout);
    const std::string log = site.base() + "/record.log";
    run(log);
    // The run is over once the writes it made have returned: a test that
    // reads a new pointer may read it after its rename and before its
    // directory's flush. So the programs are stopped once what they wrote
    // is on disk for good, or after a while regardless (what a flush that
    // never comes loses is then reported below).
    (void)test::Eventually(
        [&] {
          const std::string now = log + ".now";
          if (!StraceSteps().empty() && !StepsFromTraces(log, r.initial, site.base(), now, false).empty()) {
            return false;
          }
          test::PowerCutModel model(r.base, r.initial);
          for (const test::DiskStep& step : test::ReadDiskSteps(StraceSteps().empty() ? log : now)) model.Apply(step);
          return Lost(model.Durable(), model.Live()).empty();
        },
        seconds(20));
    site.StopAll();
    if (!StraceSteps().empty()) {
      std::string err = StepsFromTraces(log, r.initial, site.base(), log, true);
      EXPECT_EQ(err, "") << name;
    }
    r.steps = test::ReadDiskSteps(log);
    test::CutState end = test::ReadTree(site.base(), NotLayout);
    if (!StraceSteps().empty()) {
      // The traced steps, replayed, must leave the layout the run left.
      for (auto it = end.begin(); it != end.end();) {
        it = it->first.starts_with("record.log") ? end.erase(it) : std::next(it);
      }
      test::PowerCutModel model(r.base, r.initial);
      for (const test::DiskStep& step : r.steps) model.Apply(step);
      const test::CutState live = model.Live();
      std::vector<std::string> differ;
      for (const auto& [rel, e] : end) {
        if (auto it = live.find(rel); it == live.end() || !(it->second == e)) differ.push_back(rel);
      }
      for (const auto& [rel, e] : live) {
        if (!end.count(rel)) differ.push_back(rel + " (gone)");
      }
      EXPECT_TRUE(differ.empty()) << name << ": the traced steps do not rebuild the layout the run left: "
                                  << ::testing::PrintToString(differ);
    }
    for (const auto& [rel, e] : end) {
      if (e.kind != 'd' || !rel.starts_with("App/versions/") || rel.find('/', 13) != std::string::npos) continue;
      const std::string v = rel.substr(13);
      if (platform::ParseVersionsEntry(v).kind == platform::VersionsEntryKind::kVersion) {
        r.whole[v] = test::Subtree(end, rel);
      }
    }
    r.manifest_url = server_.URL("/none.json");
    return r;
  }

  // Replays `r` and checks every state; a sample is also started.
  void CheckStates(const Recorded& r) {
    ASSERT_FALSE(r.steps.empty()) << r.name << ": nothing was recorded";
    // The record itself, to read when a state fails.
    if (std::getenv("KESTRILO_POWER_CUT_STEPS") != nullptr) {
      for (size_t i = 0; i < r.steps.size(); ++i) std::cout << i + 1 << " " << test::Describe(r.steps[i]) << "\n";
    }
    test::PowerCutModel model(r.base, r.initial);
    std::mt19937_64 rng(Seed());
    std::map<std::string, CutCase> unique;
    std::vector<CutCase> finals;
    for (size_t i = 0; i <= r.steps.size(); ++i) {
      if (i > 0) model.Apply(r.steps[i - 1]);
      const bool last = i == r.steps.size();
      // Between two writes to one file a cut leaves what it leaves after the
      // second with less written, which the second's cut-short states stand for.
      if (i > 0 && !last && r.steps[i - 1].op == "write" && r.steps[i].op == "write" &&
          r.steps[i - 1].path == r.steps[i].path) {
        continue;
      }
      for (test::PowerCutModel::Labelled& l : model.States(rng, last ? 24 : 3)) {
        CutCase c{l.label + " after step " + std::to_string(i) +
                      (i > 0 ? " (" + test::Describe(r.steps[i - 1]).substr(0, 200) + ")" : ""),
                  i, last, std::move(l.state)};
        if (last) finals.push_back(c);
        unique.try_emplace(test::Fingerprint(c.state), std::move(c));
      }
    }
    EXPECT_LT(model.ignored(), r.steps.size()) << "the record does not match the layout";
    const test::CutState live = model.Live();

    // A completed sequence keeps what it recorded, whatever the cut lost.
    size_t lost = 0;
    for (const CutCase& c : finals) {
      SCOPED_TRACE(r.name + ": " + c.label);
      const std::string why = Lost(c.state, live);
      EXPECT_EQ(why, "");
      lost += !why.empty();
    }

    size_t bad = 0;
    std::vector<const CutCase*> all;
    for (const auto& [fp, c] : unique) {
      all.push_back(&c);
      std::string why = StaticFault(r, c);
      if (!why.empty() && ++bad <= 5) ADD_FAILURE() << r.name << ": " << c.label << ": " << why;
    }
    std::cout << r.name << ": " << r.steps.size() << " steps, " << unique.size() << " distinct states, " << bad
              << " bad; " << finals.size() << " states after the end, " << lost << " with a record lost\n";

    // A seeded sample is started for real; the states after the end always.
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<const CutCase*> launch;
    for (const CutCase* c : all) {
      if (r.launch && (c->after_end || launch.size() < Launches())) launch.push_back(c);
    }
    std::vector<std::function<void()>> runs;
    std::mutex mu;
    size_t failures = 0, doctor_wrong = 0;
    for (const CutCase* c : launch) {
      runs.push_back([&, c] {
        std::string why = LaunchFault(r, *c);
        if (why.empty()) return;
        std::lock_guard lock(mu);
        doctor_wrong += why.starts_with("doctor");
        if (++failures <= 5) ADD_FAILURE() << r.name << ": " << c->label << ": " << why;
      });
    }
    RunParallel(std::move(runs), 6);
    std::cout << r.name << ": " << launch.size() << " states started, " << failures << " bad (" << doctor_wrong
              << " where the doctor was wrong)\n";
  }

  // What is wrong with a state as files: the version a start would run, and
  // the one it would switch to first, must be whole.
  static std::string StaticFault(const Recorded& r, const CutCase& c) {
    const std::optional<update::CurrentPointer> p = PointerIn(c.state);
    if (!p) {
      if (r.first_install && !c.after_end) return "";
      return "no usable pointer";
    }
    for (const std::string& v : {p->CurrentVersion, p->PendingVersion}) {
      if (v.empty()) continue;
      auto it = r.whole.find(v);
      if (it == r.whole.end()) return "the pointer names " + v + ", which the run never made";
      if (test::Subtree(c.state, "App/versions/" + v) != it->second) {
        return "versions/" + v + " is not whole, and the pointer names it";
      }
    }
    return "";
  }

  // Starts kestrilo-ctl doctor and the launcher on the state, written out
  // where the run was made (the pointer records absolute paths); returns what
  // went wrong.
  std::string LaunchFault(const Recorded& r, const CutCase& c) {
    test::TempDir dir("kestrilo-cut");
    const std::string base = dir.Sub("b");
    test::CutState state = c.state;
    // The pointer's absolute paths name the recorded run's base.
    for (auto& [rel, e] : state) {
      if (e.kind != 'f' || !rel.starts_with("App/current.json")) continue;
      std::string text = *e.data;
      for (size_t at = 0; (at = text.find(r.base, at)) != std::string::npos; at += base.size()) {
        text.replace(at, r.base.size(), base);
      }
      e.data = std::make_shared<const std::string>(std::move(text));
    }
    if (std::string err = test::Write(state, base); !err.empty()) return err;
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + base);
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=" + r.manifest_url);
    env.push_back("KESTRILO_LAUNCHER_READY_TIMEOUT_MS=10000");
    const bool launchable = StaticFault(r, c).empty() && PointerIn(c.state).has_value();

    test::Finished doctor = test::Run(test::BesideLauncher("kestrilo-ctl"), {"doctor"}, env);
    if (launchable && doctor.status != 0) return "doctor says a startable layout has a problem:\n" + doctor.out;
    if (!launchable && doctor.status == 0)
      return "doctor finds no problem in a layout that cannot start:\n" + doctor.out;

    if (!launchable) {
      // Before the first install finished: the install runs again.
      if (r.reinstall.empty()) return "no version can start, and there is no install to run again";
      std::vector<std::string> args = {"install"};
      args.insert(args.end(), r.reinstall.begin(), r.reinstall.end());
      test::Finished again = test::Run(test::BesideLauncher("kestrilo-ctl"), args, env);
      if (again.status != 0) return "the install does not run again: " + again.err;
    }
    std::string why;
    {
      test::Process launcher(test::LauncherBin(), {}, env, base + "/launcher.err");
      const std::string app_log = base + "/app.log";
      auto started = [&]() -> std::optional<std::string> {
        std::istringstream in(files::ReadFile(app_log).value_or(""));
        std::string line;
        while (std::getline(in, line)) {
          if (line.starts_with("ready {\"ok\":true")) {
            std::istringstream first(files::ReadFile(app_log).value_or(""));
            std::string word, version;
            first >> word >> version;
            return version;
          }
        }
        return std::nullopt;
      };
      std::optional<std::string> version;
      if (!test::Eventually([&] { return (version = started()) || launcher.Wait(seconds(0)).has_value(); },
                            seconds(60)) ||
          !version) {
        why = "no version started and reported ready; the launcher said:\n" +
              files::ReadFile(base + "/launcher.err").value_or("") + "the app said:\n" +
              files::ReadFile(app_log).value_or("");
      } else if (auto it = r.whole.find(*version); it == r.whole.end()) {
        why = "started " + *version + ", which the run never made";
      } else if (test::Subtree(test::ReadTree(base), "App/versions/" + *version) != it->second) {
        why = "started " + *version + ", whose tree is not whole";
      }
      launcher.Kill(SIGKILL);
      test::KillLoggedApps(app_log);
    }
    return why;
  }

  // Records kestrilo-ctl install of `source` as 1.0.0 on `s`: the first
  // install of a layout, which a cut before its end lets run again.
  Recorded RecordFirstInstall(const std::string& name, Site& s, const std::string& source) {
    Recorded r = Record(name, s, [&](const std::string& log) {
      std::vector<std::string> env = test::InheritedEnv();
      env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + s.base());
      env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
      env.push_back(std::string(files::kStepRecordEnv) + "=" + log);
      test::Finished done = test::Run(test::BesideLauncher("kestrilo-ctl"), {"install", source, "1.0.0"}, env);
      ASSERT_EQ(done.status, 0) << done.err;
    });
    r.first_install = true;
    r.reinstall = {source, "1.0.0"};
    return r;
  }

  LoopbackServer server_;
};

// kestrilo-ctl install of a version directory: the first install of a layout.
TEST_F(PowerCut, TheFirstInstallOfADirectory) {
  Site s(server_.URL("/none.json"));
  const std::string source = s.base() + "/source";
  fs::create_directories(source + "/resources");
  ASSERT_FALSE(files::WriteFileAtomic(source + "/Kestrilo", VersionScript("ready"), {.mode = 0755}));
  ASSERT_FALSE(files::WriteFileAtomic(source + "/resources/app.asar", std::string(3000, 'a'), {.mode = 0644}));
  CheckStates(RecordFirstInstall("install", s, source));
}

// The same from a release archive: unpacked into a staging directory and
// renamed into place.
TEST_F(PowerCut, TheFirstInstallOfAnArchive) {
  Site s(server_.URL("/none.json"));
  const std::string source = s.base() + "/source.zip";
  ASSERT_FALSE(files::WriteFileAtomic(source, ReleaseZip("ready"), {.mode = 0644}));
  CheckStates(RecordFirstInstall("install from an archive", s, source));
}

// The first start of an installed layout: the version is marked good and
// the rollout bucket drawn.
TEST_F(PowerCut, TheFirstLaunch) {
  Published rel = Publish(server_, "/first", "1.1.0", ReleaseZip("ready"), {}, {},
                          [](manifest::Manifest& m) { m.RolloutPercent = 50; });
  Site s(server_.URL(rel.manifest_path));
  s.Install("1.0.0", "ready");
  s.Point("1.0.0");
  Recorded r = Record("first launch", s, [&](const std::string& log) {
    s.SetEnv({std::string(files::kStepRecordEnv) + "=" + log});
    s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] {
      std::optional<ipc::Status> st;
      return s.Pointer().LastKnownGoodVersion == "1.0.0" && update::ReadRolloutBucket(s.paths().StateDir).has_value() &&
             (st = s.Status()) && st->State != "checking" && st->State != "launching";
    })) << s.Errors(1);
  });
  CheckStates(r);
}

// Both roads of an update: downloaded, staged from the archive, then switched
// at once (restart-and-apply) or marked pending and switched by the next
// start; the new version marked good.
TEST_F(PowerCut, AnUpdateEitherWay) {
  const std::string zip = ReleaseZip("ready");
  Published rel = Publish(server_, "/road", "1.1.0", zip);
  for (Road road : {Road::kRestartAndApply, Road::kApplyOnRestart}) {
    SCOPED_TRACE(RoadName(road));
    Site s(server_.URL(rel.manifest_path));
    // DriveRoad installs 1.0.0 and points at it again, unrecorded: the same
    // bytes, the pointer's backup included, are there before the snapshot.
    s.Install("1.0.0", "ready");
    s.Point("1.0.0");
    s.Point("1.0.0");
    Recorded r = Record(RoadName(road), s, [&](const std::string& log) {
      s.SetEnv({std::string(files::kStepRecordEnv) + "=" + log});
      EXPECT_TRUE(DriveRoad(s, road, {}, static_cast<int64_t>(zip.size()))) << s.Errors(1);
    });
    CheckStates(r);
  }
}

// Both roads with 1.1.0 built from a delta against the installed 1.0.0:
// unchanged files copied from it, one patched, the rest whole; the archive
// is never fetched.
TEST_F(PowerCut, AnUpdateFromADelta) {
  const std::string script = VersionScript("ready");
  auto code = [](int version) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
      text += "function f" + std::to_string(i) + "() { return " + std::to_string(i == 77 ? version : i) + "; }\n";
    }
    return text;
  };
  const std::string delta = zt::DeltaBuilder()
                                .Unchanged("Kestrilo", script, 0755)
                                .Dir("lib")
                                .Link("lib/libcore.so", "libcore.so.1")
                                .Whole("lib/libcore.so.1", std::string(500, 'l'))
                                .Dir("resources")
                                .Patched("resources/app.asar", code(1), code(2))
                                .Bytes();
  const std::string zip = ReleaseZip("ready");
  const std::string delta_path = "/delta/kestrilo-1.1.0-from-1.0.0.delta";
  Published rel = Publish(server_, "/delta", "1.1.0", zip, {}, {}, [&](manifest::Manifest& m) {
    m.Deltas.push_back({.FromVersion = "1.0.0",
                        .URL = server_.URL(delta_path),
                        .SHA256 = Sha256Hex(delta),
                        .Size = static_cast<int64_t>(delta.size())});
  });
  server_.Handle(delta_path,
                 [delta](LoopbackServer::Conn& c, const LoopbackServer::Request&) { c.Respond(200, delta); });
  for (Road road : {Road::kRestartAndApply, Road::kApplyOnRestart}) {
    SCOPED_TRACE(RoadName(road));
    Site s(server_.URL(rel.manifest_path));
    // As in AnUpdateEitherWay, with the files the delta takes from 1.0.0 and
    // one it drops.
    s.Install("1.0.0", "ready");
    const std::string old_dir = platform::VersionDir(s.paths().AppRoot, "1.0.0");
    fs::create_directories(old_dir + "/resources");
    fs::create_directories(old_dir + "/locales");
    ASSERT_FALSE(files::WriteFileAtomic(old_dir + "/resources/app.asar", code(1), {.mode = 0644}));
    ASSERT_FALSE(files::WriteFileAtomic(old_dir + "/locales/old.pak", "hello", {.mode = 0644}));
    s.Point("1.0.0");
    s.Point("1.0.0");
    const int archive_hits = server_.Hits(rel.artifact_path);
    Recorded r = Record(std::string("delta, ") + RoadName(road), s, [&](const std::string& log) {
      s.SetEnv({std::string(files::kStepRecordEnv) + "=" + log});
      EXPECT_TRUE(DriveRoad(s, road, {}, static_cast<int64_t>(delta.size()))) << s.Errors(1);
    });
    EXPECT_EQ(server_.Hits(rel.artifact_path), archive_hits) << "the delta was not taken";
    ASSERT_TRUE(r.whole.count("1.1.0"));
    EXPECT_EQ(Data(r.whole["1.1.0"], "resources/app.asar"), code(2));
    EXPECT_EQ(Data(r.whole["1.1.0"], "Kestrilo"), script);
    CheckStates(r);
  }
}

// A staging that resumes: the first download of the archive is cut off
// halfway and its partial file kept with the record that names it; the next
// apply asks for the rest only, stages and switches.
TEST_F(PowerCut, AResumedStaging) {
  // Large enough that the half which arrives is written before the cut.
  std::mt19937_64 noise(7);
  std::string media(1 << 20, '\0');
  for (char& c : media) c = static_cast<char>(noise());
  const std::string zip = ReleaseZip("ready", {zt::ZipFile("resources/media.bin", media)});
  Published rel = Publish(server_, "/resume", "1.1.0", zip);
  const int64_t half = static_cast<int64_t>(zip.size() / 2);
  zt::ServedFile served({.body = zip, .etag = "\"v1\"", .cut_at = half});
  server_.Handle(rel.artifact_path, served.Handler());
  Site s(server_.URL(rel.manifest_path));
  // As in AnUpdateEitherWay.
  s.Install("1.0.0", "ready");
  s.Point("1.0.0");
  s.Point("1.0.0");
  const std::string artifact = platform::DownloadsDir(s.paths().AppRoot) + "/kestrilo-1.1.0.zip";
  Recorded r = Record("resumed staging", s, [&](const std::string& log) {
    s.SetEnv({std::string(files::kStepRecordEnv) + "=" + log});
    ASSERT_TRUE(StartAndFindUpdate(s)) << s.Errors(1);
    Result<ipc::response> cut = s.Call(ipc::kCommandApplyOnRestart);
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_FALSE(cut->OK);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(files::PartialFileName(artifact), ec), static_cast<uint64_t>(half));
    EXPECT_TRUE(fs::exists(files::ResumeRecordName(artifact)));
    served.Set({.body = zip, .etag = "\"v1\""});
    Result<ipc::response> applied = s.Call(ipc::kCommandRestartAndApply);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(applied->OK) << applied->Error;
    EXPECT_TRUE(WhileAlive(s, [&] {
      update::CurrentPointer p = s.Pointer();
      return p.CurrentVersion == "1.1.0" && p.LastKnownGoodVersion == "1.1.0";
    })) << s.Errors(1);
  });
  EXPECT_EQ(served.BodyBytesSent(), static_cast<int64_t>(zip.size())) << "the download started over";
  CheckStates(r);
}

// A new version that never reports ready: rolled back, its release recorded
// as failed here.
TEST_F(PowerCut, ARollback) {
  Published rel = Publish(server_, "/broken", "1.1.0", ReleaseZip("never"));
  Site s(server_.URL(rel.manifest_path));
  s.Install("1.0.0", "ready");
  s.Point("1.0.0");
  Recorded r = Record("rollback", s, [&](const std::string& log) {
    s.SetEnv({"KESTRILO_LAUNCHER_READY_TIMEOUT_MS=2000", std::string(files::kStepRecordEnv) + "=" + log});
    s.Start();
    ASSERT_TRUE(WhileAlive(s, [&] {
      std::optional<ipc::Status> st;
      return s.Pointer().LastKnownGoodVersion == "1.0.0" && (st = s.Status()) && st->LatestVersion == "1.1.0";
    })) << s.Errors(1);
    Result<ipc::response> applied = s.Call(ipc::kCommandRestartAndApply);
    ASSERT_TRUE(applied && applied->OK);
    ASSERT_TRUE(WhileAlive(
        s,
        [&] {
          Result<update::ReleaseRecord> record = update::ReadReleaseRecord(s.paths().StateDir);
          // A first miss of the ready time is kept apart, not as a failure.
          return s.Count("ready {\"ok\":true") == 2 && s.Pointer().CurrentVersion == "1.0.0" && record &&
                 record->MissedReady.size() == 1;
        },
        seconds(40)))
        << s.Errors(1);
  });
  CheckStates(r);
}

// The bootstrap of a bundle, as the launcher inside a downloaded app bundle
// runs it: the first install of the layout from the bundle, then a newer
// bundle over it, each handing over to a running launcher. Here a version is
// a macOS bundle, which this system's launcher and doctor do not start: the
// states are checked as files only, the stable launcher pair among them.
TEST_F(PowerCut, TheBootstrapOfABundle) {
  Site s(server_.URL("/none.json"));
  const std::string bundle = s.base() + "/dl/Kestrilo.app";
  ASSERT_TRUE(platform::testing::MakeBundle(bundle));
  // The system names the running executable by the path it was started
  // from, so a hard link puts the real launcher inside the bundle. The study
  // of the release build names its launcher itself (KESTRILO_LAUNCHER_BIN is
  // a wrapper there) and the wrapper that traces it.
  const char* real = std::getenv("KESTRILO_POWER_CUT_REAL_LAUNCHER");
  const char* tracer = std::getenv("KESTRILO_POWER_CUT_TRACED");
  const std::string launcher = real != nullptr ? real : test::LauncherBin();
  const std::string inside = platform::testing::LauncherInBundle(bundle);
  fs::remove(inside);
  std::error_code ec;
  fs::create_hard_link(launcher, inside, ec);
  if (ec) {
    ASSERT_TRUE(fs::copy_file(launcher, inside));
  }
  auto bootstrap = [&](const std::string& version, const std::vector<std::string>& env) {
    if (tracer == nullptr) return test::Run(inside, {"--bootstrap-macos", version}, env);
    return test::Run(tracer, {inside, "--bootstrap-macos", version}, env);
  };
  RunningLauncher running(s.paths());
  Recorded r = Record("bootstrap", s, [&](const std::string& log) {
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + s.base());
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    env.push_back(std::string(files::kStepRecordEnv) + "=" + log);
    test::Finished first = bootstrap("1.0.0", env);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(running.Activated().WaitFor(seconds(20)));
    test::Finished upgrade = bootstrap("1.1.0", env);
    ASSERT_EQ(upgrade.status, 0) << upgrade.err;
    ASSERT_TRUE(running.handler().Restarted().WaitFor(seconds(20)));
  });
  r.first_install = true;
  r.launch = false;
  ASSERT_EQ(r.whole.count("1.1.0"), 1u);
  CheckStates(r);
}

}  // namespace
}  // namespace kestrilo::launcher
