# Graph functions of the example host's sample graph: Microsoft x64
# convention, rcx = constant pool, rdx = function environment (value area +8,
# result +32). Value area: position x +32, position y +36, value slot 16 at
# +64 (the checker frequency). Only volatile registers are used.
.intel_syntax noprefix
.text

# RGBA: (x, y, checker of frequency slot 16 blended with x*y, 1).
.p2align 4
fn_sample_checker:
    mov rax, qword ptr [rdx + 8]
    movss xmm0, dword ptr [rax + 32]
    movss xmm1, dword ptr [rax + 36]
    movss xmm2, dword ptr [rax + 64]
    movss dword ptr [rdx + 32], xmm0
    movss dword ptr [rdx + 36], xmm1
    movaps xmm3, xmm0
    mulss xmm3, xmm2
    cvttss2si r8d, xmm3
    movaps xmm4, xmm1
    mulss xmm4, xmm2
    cvttss2si r9d, xmm4
    xor r8d, r9d
    and r8d, 1
    cvtsi2ss xmm5, r8d
    movaps xmm3, xmm0
    mulss xmm3, xmm1
    mov r10d, 0x3F000000
    movd xmm4, r10d
    mulss xmm3, xmm4
    mulss xmm5, xmm4
    addss xmm5, xmm3
    movss dword ptr [rdx + 40], xmm5
    mov dword ptr [rdx + 44], 0x3F800000
    ret

# Grey: concentric rings about the centre, 0.5 + 0.5 * cos-like triangle wave
# of the squared distance times slot 16.
.p2align 4
fn_sample_rings:
    mov rax, qword ptr [rdx + 8]
    mov r10d, 0x3F000000
    movd xmm4, r10d
    movss xmm0, dword ptr [rax + 32]
    subss xmm0, xmm4
    movss xmm1, dword ptr [rax + 36]
    subss xmm1, xmm4
    mulss xmm0, xmm0
    mulss xmm1, xmm1
    addss xmm0, xmm1
    mulss xmm0, dword ptr [rax + 64]
    mulss xmm0, dword ptr [rax + 64]
    cvttss2si r8d, xmm0
    cvtsi2ss xmm2, r8d
    subss xmm0, xmm2
    addss xmm0, xmm0
    mov r10d, 0x3F800000
    movd xmm3, r10d
    subss xmm0, xmm3
    mov r10d, 0x7FFFFFFF
    movd xmm3, r10d
    andps xmm0, xmm3
    movss dword ptr [rdx + 32], xmm0
    ret

# RGBA: a colour ramp (x, y, 1 - x, 1).
.p2align 4
fn_sample_gradient:
    mov rax, qword ptr [rdx + 8]
    movss xmm0, dword ptr [rax + 32]
    movss xmm1, dword ptr [rax + 36]
    movss dword ptr [rdx + 32], xmm0
    movss dword ptr [rdx + 36], xmm1
    mov r10d, 0x3F800000
    movd xmm2, r10d
    subss xmm2, xmm0
    movss dword ptr [rdx + 40], xmm2
    mov dword ptr [rdx + 44], 0x3F800000
    ret

# Grey height: a grid of hemispheres, slot 16 / 2 of them per side;
# sqrt(max(0, 1 - 4 d^2)) with d the distance from the cell centre.
.p2align 4
fn_sample_bumps:
    mov rax, qword ptr [rdx + 8]
    mov r10d, 0x3F000000
    movd xmm4, r10d
    movss xmm2, dword ptr [rax + 64]
    mulss xmm2, xmm4
    movss xmm0, dword ptr [rax + 32]
    mulss xmm0, xmm2
    cvttss2si r8d, xmm0
    cvtsi2ss xmm3, r8d
    subss xmm0, xmm3
    subss xmm0, xmm4
    movss xmm1, dword ptr [rax + 36]
    mulss xmm1, xmm2
    cvttss2si r8d, xmm1
    cvtsi2ss xmm3, r8d
    subss xmm1, xmm3
    subss xmm1, xmm4
    mulss xmm0, xmm0
    mulss xmm1, xmm1
    addss xmm0, xmm1
    mov r10d, 0x40800000
    movd xmm3, r10d
    mulss xmm0, xmm3
    mov r10d, 0x3F800000
    movd xmm1, r10d
    subss xmm1, xmm0
    xorps xmm3, xmm3
    maxss xmm1, xmm3
    sqrtss xmm1, xmm1
    movss dword ptr [rdx + 32], xmm1
    ret

# Value: (slot 16 / 2, (slot 16 / 2)^2), the bumps per side and in all.
.p2align 4
fn_sample_bump_count:
    mov rax, qword ptr [rdx + 8]
    mov r10d, 0x3F000000
    movd xmm1, r10d
    movss xmm0, dword ptr [rax + 64]
    mulss xmm0, xmm1
    movss dword ptr [rdx + 32], xmm0
    mulss xmm0, xmm0
    movss dword ptr [rdx + 36], xmm0
    ret

# The next pseudo-random number in [0, 1) into \dst from the state in r8d
# (seed * 1664525 + 1013904223); xmm5 holds 2^-24.
.macro SAMPLE_RANDOM dst
    imul r8d, r8d, 1664525
    add r8d, 1013904223
    mov r9d, r8d
    shr r9d, 8
    cvtsi2ss \dst, r9d
    mulss \dst, xmm5
.endm

# A splat-tree pattern drawn from the walk's seed: colour (tinted: 0.35 to
# 1 per channel, else white), extents from the size, the centre moved by up
# to a quarter of the quadrant, a size of base + up to range quadrants (both
# as float bits), a random rotation. The seed itself is left as it is.
.macro SAMPLE_SPLAT_PATTERN tinted, sizeBase, sizeRange
    mov rax, qword ptr [rdx + 8]
    mov r8d, dword ptr [rdx + 16]
    mov r10d, 0x33800000
    movd xmm5, r10d
    mov r10d, 0x3F000000
    movd xmm4, r10d
.if \tinted
    mov r10d, 0x3F266666
    movd xmm2, r10d
    mov r10d, 0x3EB33333
    movd xmm3, r10d
    SAMPLE_RANDOM xmm0
    mulss xmm0, xmm2
    addss xmm0, xmm3
    movss dword ptr [rdx + 32], xmm0
    SAMPLE_RANDOM xmm0
    mulss xmm0, xmm2
    addss xmm0, xmm3
    movss dword ptr [rdx + 36], xmm0
    SAMPLE_RANDOM xmm0
    mulss xmm0, xmm2
    addss xmm0, xmm3
    movss dword ptr [rdx + 40], xmm0
.else
    mov dword ptr [rdx + 32], 0x3F800000
    mov dword ptr [rdx + 36], 0x3F800000
    mov dword ptr [rdx + 40], 0x3F800000
.endif
    mov dword ptr [rdx + 44], 0x3F800000
    mov qword ptr [rdx + 48], 0
    movss xmm2, dword ptr [rax + 44]
    mulss xmm2, xmm4
    SAMPLE_RANDOM xmm0
    subss xmm0, xmm4
    mulss xmm0, xmm2
    movss dword ptr [rdx + 56], xmm0
    SAMPLE_RANDOM xmm0
    subss xmm0, xmm4
    mulss xmm0, xmm2
    movss dword ptr [rdx + 60], xmm0
    mov r10d, \sizeRange
    movd xmm1, r10d
    mov r10d, \sizeBase
    movd xmm3, r10d
    SAMPLE_RANDOM xmm0
    mulss xmm0, xmm1
    addss xmm0, xmm3
    movss dword ptr [rdx + 64], xmm0
    movss dword ptr [rdx + 68], xmm0
    SAMPLE_RANDOM xmm0
    movss dword ptr [rdx + 72], xmm0
    mov dword ptr [rdx + 76], 0
    mov qword ptr [rdx + 80], 0
    mov qword ptr [rdx + 88], 0
    ret
.endm

# Tinted shapes of 0.35 to 0.85 quadrants.
.p2align 4
fn_sample_splat_shape:
    SAMPLE_SPLAT_PATTERN 1, 0x3EB33333, 0x3F000000

# White image stamps of 0.6 to 1.1 quadrants.
.p2align 4
fn_sample_splat_image:
    SAMPLE_SPLAT_PATTERN 0, 0x3F19999A, 0x3F000000

# Dots of 0.08 to 0.2 quadrants.
.p2align 4
fn_sample_splat_dot:
    SAMPLE_SPLAT_PATTERN 1, 0x3DA3D70A, 0x3DF5C28F
