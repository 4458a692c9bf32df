/*
 * Checks that init functions run once, in registration order with requested dependencies pulled
 * forward, and that the first error ends the pass. The functions append their names to one shared
 * vector, which the tests compare with the expected sequence. Two tests go through a full host
 * start; the fixture's tests drive the API init list directly with records of their own. The table
 * of functions already called is never cleared, so the expected sequences hold only when each test
 * has a process to itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/vlib/init.h"
#include "host/vlib/test_host.h"

static std::vector<std::string> ran;

// Registered in this order: a, b, c, d, e. b needs c and requests it first.
static clib_error_t *order_a(vlib_main_t *vm) {
  ran.push_back("a");
  return 0;
}
VLIB_INIT_FUNCTION(order_a);
static clib_error_t *order_c(vlib_main_t *vm);
static clib_error_t *order_b(vlib_main_t *vm) {
  // The request comes before the push, so c appears ahead of b; an error from c would end b before
  // it is recorded.
  if (clib_error_t *e = vlib_call_init_function(vm, order_c)) return e;
  ran.push_back("b");
  return 0;
}
VLIB_INIT_FUNCTION(order_b);
static clib_error_t *order_c(vlib_main_t *vm) {
  ran.push_back("c");
  return 0;
}
VLIB_INIT_FUNCTION(order_c);
// Read when order_d runs, so it has to be set before the host starts; static storage makes it
// false by default.
static bool d_fails;
static clib_error_t *order_d(vlib_main_t *vm) {
  ran.push_back("d");
  return d_fails ? clib_error_return(0, "d failed") : 0;
}
VLIB_INIT_FUNCTION(order_d);
static clib_error_t *order_e(vlib_main_t *vm) {
  ran.push_back("e");
  return 0;
}
VLIB_INIT_FUNCTION(order_e);

static std::vector<std::string> only_ordered(const std::vector<std::string> &v) {
  std::vector<std::string> out;
  for (const std::string &s : v)
    if (s.size() == 1 && s[0] >= 'a' && s[0] <= 'e') out.push_back(s);
  return out;
}

TEST(InitHostTest, RunsInRegistrationOrderEachOnce) {
  test_host_start();
  // The pass runs a, then b, which runs c first; when the pass reaches c itself, the table already
  // holds it and nothing is added. That gives a, c, b, d, e.
  EXPECT_EQ(only_ordered(ran), (std::vector<std::string>{"a", "c", "b", "d", "e"}));
  EXPECT_EQ(vlib_call_init_function(vlib_get_main(), order_b), nullptr);
  EXPECT_EQ(vlib_call_init_function_by_name(vlib_get_main(), "order_c"), nullptr);
  // Still five entries: the two requests above found their functions already called and returned
  // no error without running them.
  EXPECT_EQ(only_ordered(ran).size(), 5u);
  test_host_finish();
}

TEST(InitHostTest, StartStopsAtTheFirstError) {
  d_fails = true;
  vlib_host_config_t cfg;
  cfg.manual_clock = true;
  clib_error_t *e = vlib_host_start(cfg);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->what.find("d failed"), std::string::npos) << e->what;
  clib_error_free(e);
  // d is recorded because it pushes its name before failing; e is absent because the pass returned
  // at d's error.
  EXPECT_EQ(only_ordered(ran), (std::vector<std::string>{"a", "c", "b", "d"}));
}

// The tests below own the API init list: whatever the host registered there
// is unlinked first, so only the test's own functions run.
class InitListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each removal moves the head to the next record, so the loop ends at an empty list. A
    // load-time record unlinked here is simply not found when its destructor removes it again at
    // exit.
    while (_vlib_init_function_list_elt_t *e = vlib_init_function_list_head(L))
      vlib_init_function_registration_remove(L, e);
    ran.clear();
  }
  void add(_vlib_init_function_list_elt_t *e) { vlib_init_function_registration_add(L, e); }
  static constexpr vlib_init_list_t L = VLIB_INIT_LIST_API_INIT;
};

// Keeps the pointer that fails() handed out, so a test can check that the very same error object
// comes back, not a copy.
static clib_error_t *returned;
static clib_error_t *fails(vlib_main_t *vm) {
  ran.push_back("fails");
  return returned = clib_error_return(0, "fails: %d", 42);
}
static clib_error_t *self_request(vlib_main_t *vm) {
  ran.push_back("self");
  // By now the function is in the called table, so this nested request returns null instead of
  // recursing.
  return vlib_call_init_function(vm, self_request);
}
static clib_error_t *after(vlib_main_t *vm) {
  ran.push_back("after");
  return 0;
}

TEST_F(InitListTest, FirstErrorIsReturnedUnchangedAndStopsTheList) {
  // The records live on the stack and the list links them by pointer, so they must be unlinked
  // before the test returns.
  _vlib_init_function_list_elt_t e1{self_request, "self_request", nullptr};
  _vlib_init_function_list_elt_t e2{fails, "fails", nullptr};
  _vlib_init_function_list_elt_t e3{after, "after", nullptr};
  add(&e1);
  add(&e2);
  add(&e3);
  // A null main is enough here because none of these functions uses its argument.
  clib_error_t *e = vlib_call_all_init_functions(nullptr, L);
  EXPECT_EQ(e, returned);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->what, "fails: 42");
  clib_error_free(e);
  EXPECT_EQ(ran, (std::vector<std::string>{"self", "fails"}));
  EXPECT_TRUE(vlib_init_function_called(fails));
  EXPECT_FALSE(vlib_init_function_called(after));

  // A function that started counts as called: the next pass goes on after it.
  EXPECT_EQ(vlib_call_all_init_functions(nullptr, L), nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"self", "fails", "after"}));
  for (auto *x : {&e1, &e2, &e3}) vlib_init_function_registration_remove(L, x);
}

TEST_F(InitListTest, RequestsByPointerAndName) {
  EXPECT_FALSE(vlib_init_function_called(after));
  // A request by pointer needs no registration: after is on no list at this point. The lookup by
  // name further down walks the lists, which is why e1 is added first.
  EXPECT_EQ(vlib_call_init_function(nullptr, after), nullptr);
  EXPECT_TRUE(vlib_init_function_called(after));
  EXPECT_EQ(vlib_call_init_function(nullptr, after), nullptr);
  EXPECT_EQ(ran, std::vector<std::string>{"after"});

  _vlib_init_function_list_elt_t e1{self_request, "self_request", nullptr};
  add(&e1);
  EXPECT_EQ(vlib_call_init_function_by_name(nullptr, "self_request"), nullptr);
  EXPECT_EQ(vlib_call_init_function_by_name(nullptr, "self_request"), nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"after", "self"}));

  clib_error_t *e = vlib_call_init_function_by_name(nullptr, "no_such_init");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->what, "unknown init function `no_such_init'");
  clib_error_free(e);
  vlib_init_function_registration_remove(L, &e1);
}

TEST_F(InitListTest, RemoveUnlinksOnlyTheGivenRecord) {
  _vlib_init_function_list_elt_t e1{after, "after", nullptr};
  _vlib_init_function_list_elt_t e2{fails, "fails", nullptr};
  _vlib_init_function_list_elt_t e3{self_request, "self_request", nullptr};
  add(&e1);
  add(&e2);
  add(&e3);
  vlib_init_function_registration_remove(L, &e2);
  vlib_init_function_registration_remove(L, &e2);  // absent: nothing happens
  // Head insertion gave e3, e2, e1; taking out the middle record joins e3 to e1, and the run order
  // is then e1 before e3.
  EXPECT_EQ(vlib_init_function_list_head(L), &e3);
  EXPECT_EQ(e3.next_init_function, &e1);
  EXPECT_EQ(e1.next_init_function, nullptr);
  EXPECT_EQ(vlib_call_all_init_functions(nullptr, L), nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"after", "self"}));
  vlib_init_function_registration_remove(L, &e1);
  vlib_init_function_registration_remove(L, &e3);
  EXPECT_EQ(vlib_init_function_list_head(L), nullptr);
}
