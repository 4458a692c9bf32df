// A plug-in for the loader's tests: one node, one command, one init function.
// Built three times: as is, with a foreign host version, and disabled by
// default; each variant names its registrations after its tag.
#include <cstdlib>

#include "host/vlib/vlib.h"

#if defined(V2UZUR_TEST_BAD_VERSION)
#define TEST_TAG "vlib-test-bad"
#define TEST_ENV "VLIB_TEST_PLUGIN_BAD"
#define TEST_VERSION "0.0-other"
#define TEST_DEFAULT_DISABLED 0
#elif defined(V2UZUR_TEST_DEFAULT_DISABLED)
#define TEST_TAG "vlib-test-off"
#define TEST_ENV "VLIB_TEST_PLUGIN_OFF"
#define TEST_VERSION V2UZUR_HOST_VERSION
#define TEST_DEFAULT_DISABLED 1
#else
#define TEST_TAG "vlib-test"
#define TEST_ENV "VLIB_TEST_PLUGIN"
#define TEST_VERSION V2UZUR_HOST_VERSION
#define TEST_DEFAULT_DISABLED 0
#endif

VLIB_PLUGIN_REGISTER() = {
    .default_disabled = TEST_DEFAULT_DISABLED,
    .deep_bind = 0,
    .version = TEST_VERSION,
    .version_required = "",
    .overrides = "",
    .early_init = nullptr,
    .description = "Test plug-in " TEST_TAG,
};

static int init_calls;

// Tells the test that this object's constructors ran.
__attribute__((constructor)) static void test_plugin_loaded(void) {
  setenv(TEST_ENV, "1", 1);
}

static uword test_plugin_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vlib_buffer_free(vm, vlib_frame_vector_args(frame), frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(vlib_test_plugin_node) = {
    .function = test_plugin_node_fn,
    .name = TEST_TAG "-node",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

static clib_error_t *test_plugin_init(vlib_main_t *vm) {
  init_calls++;
  return 0;
}

VLIB_INIT_FUNCTION(test_plugin_init);

static clib_error_t *test_plugin_status_fn(vlib_main_t *vm, unformat_input_t *input,
                                           vlib_cli_command_t *cmd) {
  vlib_cli_output(vm, "%s init calls %d", TEST_TAG, init_calls);
  return 0;
}

VLIB_CLI_COMMAND(vlib_test_plugin_status_command) = {
    .path = TEST_TAG " status",
    .short_help = TEST_TAG " status",
    .long_help = nullptr,
    .function = test_plugin_status_fn,
    .is_mp_safe = 0,
};
