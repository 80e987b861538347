/*
 * Tests the middleware server's request path. This covers service registration by name and
 * version, lookup and default routing, the authentication and serve-request hooks, and per-request
 * instances from a pool that CollectGarbage frees. It also covers request timeouts driven by a
 * replaceable clock, statistics counters, answer framing, and CPU affinity on activation.
 * MakeRequest builds an ECHO request whose identity matches the password that the authentication
 * hooks check. Call runs it through ProcessRequest, where failures come back as answers with Ok
 * false rather than as exceptions.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <thread>

#include "RandomBytes.h"
#include "TestServices.h"
#include "kbmMWFileService.h"
#include "kbmMWLoadBalancer.h"
#include "kbmMWQueryService.h"
#include "kbmMWServer.h"
#include "kbmMWStatistics.h"

namespace {

TkbmMWRequest MakeRequest(std::string function, TVariantArray args = {},
                          std::string service = "ECHO", std::string version = "1.0") {
  TkbmMWRequest r;
  r.Service = std::move(service);
  r.ServiceVersion = std::move(version);
  r.Function = std::move(function);
  r.Args = std::move(args);
  r.ClientIdent = {"_resources_", "946", "tok"};
  return r;
}

// The null sender and the empty input stream stand for a request with no transport behind it.
TkbmMWAnswer Call(TkbmMWServer& server, const TkbmMWRequest& request) {
  TMemoryStream in;
  return server.ProcessRequest(nullptr, request, in);
}

class ServerTest : public ::testing::Test {
 protected:
  TkbmMWServer server{nullptr};
};

// Registration takes the version "1.0", the mwsfListed flag and a timeout of 0 from the class. A
// second registration of the same name and version throws "is already registered".
TEST_F(ServerTest, RegistrationTakesTheVersionFromTheClassAndRefusesDuplicates) {
  auto* definition = server.RegisterServiceByName<TEchoService>("MY_ECHO", false);
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->ServiceName(), "MY_ECHO");
  EXPECT_EQ(definition->ServiceVersion(), "1.0");
  EXPECT_EQ(definition->Flags(), TkbmMWServiceFlags{mwsfListed});
  EXPECT_EQ(definition->RequestTimeout(), 0);
  try {
    server.RegisterServiceByName<TEchoService>("MY_ECHO", false);
    FAIL() << "second registration accepted";
  } catch (const EkbmMWException& e) {
    EXPECT_NE(std::string(e.what()).find("is already registered"), std::string::npos);
  }
  // Another version of the same name is another service.
  EXPECT_NE(server.RegisterServiceByName<TkbmMWQueryService>("MY_ECHO", false), nullptr);
  // The lower-case lookup finds the first definition, so names match regardless of case. An empty
  // name falls back to the class's own name "ECHO".
  EXPECT_EQ(server.FindServiceDefinition("my_echo", "1.0"), definition);
  EXPECT_EQ(server.RegisterServiceByName<TEchoService>("", false)->ServiceName(), "ECHO");
}

TEST_F(ServerTest, UnregisteredServiceGetsTheNotAvailableError) {
  const auto answer = Call(server, MakeRequest("ECHO", {Variant(1)}, "NOPE"));
  EXPECT_FALSE(answer.Ok);
  EXPECT_NE(answer.ErrorMessage.find("not available"), std::string::npos) << answer.ErrorMessage;

  // Registering with true as the second argument does not route unknown services by itself;
  // EnableDefaultService must also be set before NOPE reaches ECHO.
  server.RegisterServiceByName<TEchoService>("ECHO", true);
  EXPECT_FALSE(Call(server, MakeRequest("ECHO", {Variant(1)}, "NOPE")).Ok);
  server.EnableDefaultService = true;
  const auto routed = Call(server, MakeRequest("ECHO", {Variant(1)}, "NOPE"));
  ASSERT_TRUE(routed.Ok) << routed.ErrorMessage;
  EXPECT_EQ(routed.Result, Variant(1));
}

TEST_F(ServerTest, FailuresBecomeErrorAnswers) {
  server.RegisterServiceByName<TEchoService>("ECHO", false);
  const auto failed = Call(server, MakeRequest("FAIL"));
  EXPECT_FALSE(failed.Ok);
  EXPECT_EQ(failed.ErrorMessage, "Failed on purpose");
  const auto unknown = Call(server, MakeRequest("nothing_here"));
  // An unknown function name is reported upper-cased.
  EXPECT_EQ(unknown.ErrorMessage, "Function 'NOTHING_HERE' not available");
  // The instance is usable again after a failure.
  EXPECT_TRUE(Call(server, MakeRequest("ECHO", {Variant("x")})).Ok);
}

TEST_F(ServerTest, ServeRequestSeesEveryRequestBeforeItsService) {
  server.RegisterServiceByName<TEchoService>("ECHO", false);
  std::vector<std::string> seen;
  // The hook receives the server as sender, the input stream, the service instance, the identity
  // and the arguments. It runs in call order, including for a function that then fails.
  server.OnServeRequest = [&](TObject* sender, TMemoryStream* in, TkbmMWCustomService* service,
                              const TkbmMWClientIdentity& ident, const TVariantArray& args) {
    EXPECT_EQ(sender, &server);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->Definition()->ServiceName(), "ECHO");
    seen.push_back(ident.Username + ":" + args.at(0).AsString());
  };
  Call(server, MakeRequest("ECHO", {Variant("a")}));
  Call(server, MakeRequest("FAIL", {Variant("b")}));
  EXPECT_EQ(seen, (std::vector<std::string>{"_resources_:a", "_resources_:b"}));
}

TEST_F(ServerTest, AuthenticationHookRefusesBeforeAnyService) {
  server.RegisterServiceByName<TEchoService>("ECHO", false);
  int served = 0;
  // A variadic generic lambda accepts any signature and only counts calls, so `served` shows that
  // the refused request never reached the hook.
  server.OnServeRequest = [&](auto...) { ++served; };
  server.OnAuthenticate = [](TObject*, const std::string& service,
                             const TkbmMWClientIdentity& ident,
                             bool& ok) { ok = service == "ECHO" && ident.Password == "946"; };
  auto request = MakeRequest("ECHO", {Variant(5)});
  EXPECT_TRUE(Call(server, request).Ok);
  request.ClientIdent.Password = "945";
  const auto refused = Call(server, request);
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.ErrorMessage, "Not authenticated");
  EXPECT_EQ(served, 1);
}

class TGuardedService : public TEchoService {
 public:
  using TEchoService::TEchoService;
  // Read by registration from the class, as the flags check above shows; it adds
  // mwsfRunRequireAuth to mwsfListed.
  static TkbmMWServiceFlags GetFlags() { return {mwsfListed, mwsfRunRequireAuth}; }
};

// No OnAuthenticate hook is set, so a service that requires authentication refuses every request
// before the serve hook runs.
TEST_F(ServerTest, ServicesRequiringAuthenticationNeedExecuteRights) {
  server.RegisterServiceByName<TGuardedService>("GUARDED", false);
  server.OnServeRequest = [](TObject*, TMemoryStream*, TkbmMWCustomService* service,
                             const TkbmMWClientIdentity&, const TVariantArray&) {
    FAIL() << "reached the service " << service->Name();
  };
  auto request = MakeRequest("ECHO", {Variant(1)}, "GUARDED");
  EXPECT_EQ(Call(server, request).ErrorMessage, "Not authenticated");
}

TEST_F(ServerTest, PoolGivesEachConcurrentRequestItsOwnInstanceAndCollectsIdleOnes) {
  auto* definition = server.RegisterServiceByName<TEchoService>("ECHO", false);
  Gate gate;
  Counter blocked;
  // BLOCK makes each call count itself in `blocked` and wait on `gate`, which holds three
  // instances busy at once.
  TEchoService::BlockGate = &gate;
  TEchoService::Blocked = &blocked;
  std::vector<std::future<TkbmMWAnswer>> running;
  for (int i = 0; i < 3; ++i)
    running.push_back(
        std::async(std::launch::async, [&] { return Call(server, MakeRequest("BLOCK")); }));
  ASSERT_TRUE(blocked.WaitFor(3));
  EXPECT_EQ(definition->InstanceCount(), 3);
  // Busy instances are never collected.
  server.CollectGarbage();
  server.CollectGarbage();
  EXPECT_EQ(definition->InstanceCount(), 3);
  gate.Open();
  for (auto& r : running)
    EXPECT_EQ(r.get().Result, Variant("unblocked"));
  // Idle instances are reused, and freed once they stayed idle for a whole interval.
  EXPECT_TRUE(Call(server, MakeRequest("ECHO")).Ok);
  EXPECT_EQ(definition->InstanceCount(), 3);
  server.CollectGarbage();
  EXPECT_EQ(definition->InstanceCount(), 3);
  server.CollectGarbage();
  EXPECT_EQ(definition->InstanceCount(), 0);
}

// Replaces the server's clock with `now`, so a timeout is reached by adding to `now` rather than
// by waiting.
class RequestTimeoutTest : public ServerTest {
 protected:
  void SetUp() override {
    definition = server.RegisterServiceByName<TEchoService>("ECHO", false);
    TEchoService::BlockGate = &gate;
    TEchoService::Blocked = &blocked;
    server.Now = [this] { return now; };
  }
  std::chrono::steady_clock::time_point now{};
  TkbmMWServiceDefinition* definition = nullptr;
  Gate gate;
  Counter blocked;
};

// With the default timeout of 0, an hour on the clock raises nothing, and the blocked request
// finishes normally.
TEST_F(RequestTimeoutTest, NoTimeOutByDefault) {
  int raised = 0;
  server.OnRequestTimeout = [&](auto...) { ++raised; };
  auto running = std::async(std::launch::async, [&] { return Call(server, MakeRequest("BLOCK")); });
  ASSERT_TRUE(blocked.WaitFor(1));
  now += std::chrono::hours(1);
  server.CollectGarbage();
  gate.Open();
  EXPECT_TRUE(running.get().Ok);
  EXPECT_EQ(raised, 0);
}

// With a 5-second timeout nothing is raised at 4 seconds and the event is raised at 5 seconds.
// Setting terminate to false lets the request finish with its result, and its instance stays in
// the pool.
TEST_F(RequestTimeoutTest, DeclinedTerminationLetsTheRequestFinish) {
  definition->SetRequestTimeout(5);
  std::vector<TkbmMWCustomService*> raisedFor;
  server.OnRequestTimeout = [&](TkbmMWCustomService* service, bool& terminate, bool&) {
    raisedFor.push_back(service);
    terminate = false;
  };
  auto running = std::async(std::launch::async, [&] { return Call(server, MakeRequest("BLOCK")); });
  ASSERT_TRUE(blocked.WaitFor(1));
  now += std::chrono::seconds(4);
  server.CollectGarbage();
  EXPECT_TRUE(raisedFor.empty());
  now += std::chrono::seconds(1);
  server.CollectGarbage();
  server.CollectGarbage();  // raised again while still running: DontReTrigger stayed False
  EXPECT_EQ(raisedFor.size(), 2u);
  gate.Open();
  const auto answer = running.get();
  EXPECT_TRUE(answer.Ok);
  EXPECT_EQ(answer.Result, Variant("unblocked"));
  EXPECT_EQ(definition->InstanceCount(), 1);
}

// This hook leaves terminate as it was handed in, and the request then fails with "Request timed
// out.". Its instance is not returned to the pool. Setting dontReTrigger stops the second
// collection from raising the event again.
TEST_F(RequestTimeoutTest, TerminatedRequestFailsAndItsInstanceIsDropped) {
  definition->SetRequestTimeout(1);
  int raised = 0;
  server.OnRequestTimeout = [&](TkbmMWCustomService*, bool&, bool& dontReTrigger) {
    ++raised;
    dontReTrigger = true;
  };
  auto running = std::async(std::launch::async, [&] { return Call(server, MakeRequest("BLOCK")); });
  ASSERT_TRUE(blocked.WaitFor(1));
  now += std::chrono::seconds(2);
  server.CollectGarbage();
  server.CollectGarbage();
  EXPECT_EQ(raised, 1);
  gate.Open();
  const auto answer = running.get();
  EXPECT_FALSE(answer.Ok);
  EXPECT_EQ(answer.ErrorMessage, "Request timed out.");
  EXPECT_EQ(definition->InstanceCount(), 0);
}

// BytesIn is the sum of the two encoded request sizes. The FAIL answer counts as one error, and
// both requests count for ECHO. Bytes that do not decode as a request throw instead of giving an
// error answer.
TEST_F(ServerTest, StatisticsCountRequestsErrorsAndBytes) {
  TkbmMWWinPerfMonStats stats(nullptr);
  EXPECT_EQ(stats.Identifier, "MainStatistic");
  server.SetStatistics(&stats);
  server.RegisterServiceByName<TEchoService>("ECHO", false);
  const TBytes ok = EncodeRequest(MakeRequest("ECHO", {Variant("abc")}));
  const TBytes failing = EncodeRequest(MakeRequest("FAIL"));
  server.ProcessRequestMessage(nullptr, ok);
  server.ProcessRequestMessage(nullptr, failing);
  const auto total = stats.ServerCounters();
  EXPECT_EQ(total.Requests, 2u);
  EXPECT_EQ(total.Errors, 1u);
  EXPECT_EQ(total.BytesIn, ok.size() + failing.size());
  EXPECT_GT(total.BytesOut, 0u);
  EXPECT_EQ(stats.ServiceCounters("ECHO").Requests, 2u);
  EXPECT_THROW(server.ProcessRequestMessage(nullptr, TBytes{1, 2, 3}), EkbmMWProtocolError);
}

// The body points at the same memory as the service's result stream, so the 200 KiB is not copied
// into the reply. Head and body joined together equal the encoded answer.
TEST_F(ServerTest, AnswerMessageCarriesTheResultStreamWhereTheServiceLeftIt) {
  server.RegisterServiceByName<TEchoService>("ECHO", false);
  const TBytes photo = testsupport::RandomBytes(200 * 1024, 21);
  const TkbmMWMessagePieces reply =
      server.ProcessRequestMessage(nullptr, EncodeRequest(MakeRequest("STREAM", {Variant(photo)})));
  EXPECT_EQ(reply.Body.data(), TEchoService::LastResultStreamData.load());
  TBytes whole = reply.Head;
  whole.insert(whole.end(), reply.Body.begin(), reply.Body.end());
  EXPECT_EQ(whole, EncodeAnswer({true, Variant("OK"), "", photo}));
}

// Deleting the statistics and balancer before the server makes the server drop its pointers to
// them. A new balancer starts inactive, with a probe interval of 30.
TEST_F(ServerTest, StatisticsAndBalancerFreedFirstAreForgotten) {
  auto* stats = new TkbmMWWinPerfMonStats(nullptr);
  auto* balancer = new TkbmMWBestFitLoadBalancer(nullptr);
  server.SetStatistics(stats);
  server.SetLoadBalancer(balancer);
  EXPECT_FALSE(balancer->Active);
  EXPECT_EQ(balancer->ServerProbeInterval, 30);
  delete stats;
  delete balancer;
  EXPECT_EQ(server.Statistics(), nullptr);
  EXPECT_EQ(server.LoadBalancer(), nullptr);
}

// The default block size is 8192. Setting 63 throws and leaves 8192 in place, while 64, the
// minimum, is accepted.
TEST(FileServiceDefinitionTest, BlockSizeHasAMinimumOf64) {
  TkbmMWServer server(nullptr);
  auto* definition = dynamic_cast<TkbmMWFileServiceDefinition*>(
      server.RegisterServiceByName<TkbmMWFileService>("FILES", false));
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->BlockSize(), 8192);
  EXPECT_FALSE(definition->ListAttributesOptional);
  EXPECT_EQ(definition->StorageAttributes, 32);
  try {
    definition->SetBlockSize(63);
    FAIL() << "63 accepted";
  } catch (const EkbmMWException& e) {
    EXPECT_STREQ(e.what(), "Invalid blocksize (min. 64 bytes)");
  }
  EXPECT_EQ(definition->BlockSize(), 8192);
  definition->SetBlockSize(64);
  EXPECT_EQ(definition->BlockSize(), 64);
}

TEST(AffinityTest, ActivationRestrictsEveryThreadOfTheProcess) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  int first = -1;
  // Searching stops at CPU 63 because the affinity mask is a 64-bit value.
  for (int cpu = 0; cpu < 64 && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &original))
      first = cpu;
  ASSERT_GE(first, 0);
  Gate gate;
  std::promise<cpu_set_t> seen;
  // The thread exists before the server is activated, so its mask shows that activation restricts
  // threads already running, not only new ones.
  std::thread other([&] {
    gate.Wait();
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    seen.set_value(set);
  });
  {
    TkbmMWServer server(nullptr);
    server.GarbageCollection = false;
    server.CPUAffinityMask = std::uint64_t{1} << first;
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    gate.Open();
    const cpu_set_t set = seen.get_future().get();
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(first, &set));
  }
  other.join();
  // Restores the original mask, so later tests in this process run on every CPU again.
  sched_setaffinity(0, sizeof(original), &original);
}

}  // namespace
