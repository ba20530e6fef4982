// Cache capacities, slots, growth, residency and stored entries.

#include "inference/kv_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "model/cache_capacity.h"

namespace brisel {
namespace {

ModelConfig config(uint32_t layers, uint32_t kv_heads, uint32_t head_dim, uint32_t max_positions) {
  ModelConfig c;
  c.n_layers = layers;
  c.n_kv_heads = kv_heads;
  c.n_heads = kv_heads;
  c.head_dim = head_dim;
  c.v_head_dim = head_dim;
  c.d_model = 64;
  c.max_positions = max_positions;
  return c;
}

TEST(CacheCapacity, FromTheBudget) {
  ModelConfig c = config(16, 2, 64, 8192);
  CacheCapacity cap = compute_cache_capacity(c);
  EXPECT_EQ(cap.position_bytes, 272u);
  EXPECT_EQ(cap.cache_window, 2752);  // 12,058,624 / (272 x 16) = 2770, down to a multiple of 32
  EXPECT_EQ(cap.window_span, 0);
  c.max_positions = 1000;
  EXPECT_EQ(compute_cache_capacity(c).cache_window, 1000);

  ModelConfig huge = config(64, 64, 256, 8192);  // m is about 5: raised to the floor of 160
  EXPECT_EQ(compute_cache_capacity(huge).cache_window, 160);

  ModelConfig sliding = config(4, 2, 64, 8192);
  sliding.window = 256;
  sliding.kv_position_cap = 100;
  sliding.global_layer_mask = 0b0001;
  cap = compute_cache_capacity(sliding);
  EXPECT_EQ(cap.window_span, 100);
  EXPECT_EQ(cap.cache_window, 160);  // capped at 100, then raised to 160

  ModelConfig all_sliding = config(4, 2, 64, 512);
  all_sliding.window = 64;
  cap = compute_cache_capacity(all_sliding);
  EXPECT_EQ(cap.window_span, 64);
  EXPECT_EQ(cap.cache_window, 512);  // no full layer: the position limit

  ModelConfig quantized = config(16, 2, 64, 8192);
  quantized.kv_code_bits = 2;
  EXPECT_EQ(compute_cache_capacity(quantized).position_bytes, 2u * 128 * 2 / 8 + 16);
}

TEST(KvCache, RingSlotsAndResidency) {
  ModelConfig c = config(2, 1, 16, 4096);
  c.kv_position_cap = 160;  // cache_window 160
  KvCache cache(c, compute_cache_capacity(c), CacheQuantizer());
  ASSERT_TRUE(cache.setup(4096, 10));
  EXPECT_EQ(cache.capacity().cache_window, 160);
  EXPECT_EQ(cache.allocated(), 170);
  EXPECT_EQ(cache.slot(5, false), 5);
  EXPECT_EQ(cache.slot(10, false), 10);
  EXPECT_EQ(cache.slot(10 + 160, false), 10);  // the ring wraps back to the first free slot
  for (int32_t p = 0; p < 200; ++p) cache.mark(p);
  EXPECT_FALSE(cache.shows(10, false));  // overwritten by position 170
  EXPECT_TRUE(cache.shows(170, false));
  EXPECT_TRUE(cache.shows(3, false));  // pinned prefix positions are never overwritten
  // Keeping 100 tokens and appending 5 needs positions from 105 - 160 on: position 10 was
  // overwritten, so everything from there runs again; keeping only pinned ones never does.
  EXPECT_EQ(cache.residency_start(100, 5), 10);
  EXPECT_EQ(cache.residency_start(8, 5), 8);
  EXPECT_EQ(cache.residency_start(199, 1), 199);
}

TEST(KvCache, StoresEightBitRowsAndTransposedValues) {
  ModelConfig c = config(2, 2, 16, 4096);
  KvCache cache(c, compute_cache_capacity(c), CacheQuantizer());
  ASSERT_TRUE(cache.setup(3, 0));
  EXPECT_EQ(cache.allocated(), 3);  // the limit caps the layout
  std::vector<float> key(32), value(32);
  for (int i = 0; i < 32; ++i) {
    key[i] = static_cast<float>(i) - 16.0f;
    value[i] = 0.5f * static_cast<float>(i);
  }
  cache.store(1, 2, key.data(), value.data());
  const KvCache::Layer& layer = cache.layer(1);
  // Head 1 of the key is 0 .. 15: scale 15 / 127, element 3 is 3 * 127 / 15 = 25.4 -> 25.
  EXPECT_FLOAT_EQ(layer.key_scales[2 * 2 + 1], 15.0f / 127.0f);
  EXPECT_EQ(layer.keys[2 * 32 + 16 + 3], 25);
  EXPECT_EQ(layer.values[2 * 32 + 31], 127);
  cache.store(1, 7, key.data(), value.data());  // beyond the layout: ignored, not written
}

TEST(KvCache, QuantizedZeroKeyTakesTheCodeOfZero) {
  ModelConfig c = config(1, 1, 16, 1024);
  c.kv_code_bits = 2;
  const float codebook[28] = {-1.5f, -0.5f, 0.5f, 1.5f};
  CodeTables tables = build_code_tables(codebook);
  CacheQuantizer quantizer = make_cache_quantizer(2, codebook, tables);
  ASSERT_EQ(quantizer.bits, 2u);
  EXPECT_FLOAT_EQ(quantizer.thresholds[0], -1.0f * 0.70710677f * 2.0f);
  KvCache cache(c, compute_cache_capacity(c), quantizer);
  ASSERT_TRUE(cache.setup(1024, 0));
  std::vector<float> zeros(16, 0.0f);
  cache.store(0, 0, zeros.data(), zeros.data());
  EXPECT_EQ(cache.layer(0).key_norms[0], 0.0f);
  // Every value is 0: each code counts the thresholds below 0 (one of three here).
  for (int byte = 0; byte < 4; ++byte) EXPECT_EQ(cache.layer(0).key_codes[byte], 0x55);
}

}  // namespace
}  // namespace brisel
