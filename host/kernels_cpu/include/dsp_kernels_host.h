// What the host stand-in of the CPU kernel library computes, so that tests can
// check a kernel's output. All words are 32-bit in the processor's byte order.
//
// Every entry point first checks its argument counts: numIn + numOut +
// numParams must equal the entry point's argument count (the kernel
// catalogue's numArgs), the four kernels below must get exactly the split
// shown, and every address must be non-null; otherwise it returns
// KERNEL_E_ARGS. Entry points other than these four and test_kernel_function
// have no host computation and return KERNEL_E_UNAVAILABLE after the check.
//
// ivo_custom_cpu_preprocess_bgr_to_bgrx (1 input, 1 output, 1 block)
// ivo_custom_cpu_preprocess_bgr_to_bgrx_with_div_1000000 (same)
//   block: reserved, buf_size, fraction, scale, meanB, meanG, meanR
//   input: buf_size bytes of B,G,R pixels; pixels = buf_size / 3
//   output: pixels * 4 bytes; for channel c of pixel p (B, G, R)
//     out[4p+c] = clamp(round((in[3p+c] - mean_c) * S * 2^fraction), -128, 127)
//   stored as a two's-complement byte, and out[4p+3] = 0. S = scale, or
//   scale / 1,000,000 for the _with_div_1000000 form. fraction above 16 gives
//   KERNEL_E_PARAM. round() is half away from zero.
//
// ivo_custom_cpu_dequant_softmax (1 input, 1 output, 1 block)
//   block: n_iter, buf_size, frac_len
//   input: buf_size signed bytes (the buffer itself may be longer)
//   output: buf_size floats; x_i = in_i / 2^frac_len, split into n_iter equal
//   consecutive groups, each replaced by its softmax. n_iter 0, a buf_size
//   that n_iter does not divide, or frac_len above 31 give KERNEL_E_PARAM.
//
// ivo_custom_cpu_detection_output (3 inputs, 1 output, 1 block)
//   block: the 14 words inputCount, inSize0, inSize1, inSize2Div4,
//   loc_fraction, reserved, num_classes, share_location, bg_label_id,
//   nms_threshold, nms_top_k, code_type, keep_top_k, confidence_threshold.
//   P = inSize0 / 4 priors. Needs inputCount 3, inSize1 = num_classes * P,
//   inSize2Div4 = 8 * P, num_classes >= 1, share_location 1, code_type 2
//   (centre-size), loc_fraction <= 16; else KERNEL_E_PARAM.
//   input 0: P x (dx, dy, dw, dh) signed bytes, each / 2^loc_fraction
//   input 1: P x num_classes unsigned bytes, score = value / 255
//   input 2: P x (cx, cy, w, h, v0, v1, v2, v3) floats (prior and variances)
//   decoding: cx' = cx + dx*v0*w, cy' = cy + dy*v1*h, w' = w*exp(dw*v2),
//   h' = h*exp(dh*v3); box = (cx'-w'/2, cy'-h'/2, cx'+w'/2, cy'+h'/2).
//   For each class other than bg_label_id: priors with score >
//   confidence_threshold / 100, best first (ties: lower prior first), the first
//   nms_top_k of them (all when 0), then greedy suppression of boxes whose IoU
//   with a kept box of the class exceeds nms_threshold / 100. The kept boxes of
//   all classes, best first (ties: lower class, then lower prior), the first
//   keep_top_k of them.
//   output: keep_top_k rows of 7 floats (image 0, label, score, xmin, ymin,
//   xmax, ymax); rows without a detection are (-1, 0, 0, 0, 0, 0, 0).
//
// test_kernel_function (no arguments): succeeds and touches nothing.
#pragma once

enum {
  KERNEL_OK = 0,
  KERNEL_E_ARGS = 22,
  KERNEL_E_PARAM = 34,
  KERNEL_E_UNAVAILABLE = 38,
};
