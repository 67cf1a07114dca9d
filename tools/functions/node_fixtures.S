# Graph functions for node-record tests: Microsoft x64 convention,
# rcx = constant pool, rdx = function environment (constant data +0, value
# area +8, seed +16, node words +20, result +32).
.intel_syntax noprefix
.text

# Vector results with distinct lanes: fn_vecK gives 1000K + 101 .. 1000K + 104.
.p2align 4
fn_vec0:
    mov dword ptr [rdx + 32], 0x42CA0000
    mov dword ptr [rdx + 36], 0x42CC0000
    mov dword ptr [rdx + 40], 0x42CE0000
    mov dword ptr [rdx + 44], 0x42D00000
    ret

.p2align 4
fn_vec1:
    mov dword ptr [rdx + 32], 0x4489A000
    mov dword ptr [rdx + 36], 0x4489C000
    mov dword ptr [rdx + 40], 0x4489E000
    mov dword ptr [rdx + 44], 0x448A0000
    ret

.p2align 4
fn_vec2:
    mov dword ptr [rdx + 32], 0x45035000
    mov dword ptr [rdx + 36], 0x45036000
    mov dword ptr [rdx + 40], 0x45037000
    mov dword ptr [rdx + 44], 0x45038000
    ret

.p2align 4
fn_vec3:
    mov dword ptr [rdx + 32], 0x4541D000
    mov dword ptr [rdx + 36], 0x4541E000
    mov dword ptr [rdx + 40], 0x4541F000
    mov dword ptr [rdx + 44], 0x45420000
    ret

.p2align 4
fn_vec4:
    mov dword ptr [rdx + 32], 0x45802800
    mov dword ptr [rdx + 36], 0x45803000
    mov dword ptr [rdx + 40], 0x45803800
    mov dword ptr [rdx + 44], 0x45804000
    ret

.p2align 4
fn_vec5:
    mov dword ptr [rdx + 32], 0x459F6800
    mov dword ptr [rdx + 36], 0x459F7000
    mov dword ptr [rdx + 40], 0x459F7800
    mov dword ptr [rdx + 44], 0x459F8000
    ret

.p2align 4
fn_vec6:
    mov dword ptr [rdx + 32], 0x45BEA800
    mov dword ptr [rdx + 36], 0x45BEB000
    mov dword ptr [rdx + 40], 0x45BEB800
    mov dword ptr [rdx + 44], 0x45BEC000
    ret

.p2align 4
fn_vec7:
    mov dword ptr [rdx + 32], 0x45DDE800
    mov dword ptr [rdx + 36], 0x45DDF000
    mov dword ptr [rdx + 40], 0x45DDF800
    mov dword ptr [rdx + 44], 0x45DE0000
    ret

# All four result words 0.
.p2align 4
fn_zero:
    xorps xmm0, xmm0
    movups xmmword ptr [rdx + 32], xmm0
    ret

# All four result words a quiet NaN.
.p2align 4
fn_nan:
    mov eax, 0x7FC00000
    mov dword ptr [rdx + 32], eax
    mov dword ptr [rdx + 36], eax
    mov dword ptr [rdx + 40], eax
    mov dword ptr [rdx + 44], eax
    ret

# A size result (-3.7, 20.0).
.p2align 4
fn_size_out_of_range:
    mov dword ptr [rdx + 32], 0xC06CCCCD
    mov dword ptr [rdx + 36], 0x41A00000
    ret

# Result = width, height, log2 width, log2 height from the value area.
.p2align 4
fn_copy_size:
    mov rax, qword ptr [rdx + 8]
    movups xmm0, xmmword ptr [rax + 4]
    movups xmmword ptr [rdx + 32], xmm0
    ret

# A size function returning the value area's log2 sizes as they stand.
.p2align 4
fn_size_from_value_area:
    mov rax, qword ptr [rdx + 8]
    mov ecx, dword ptr [rax + 12]
    mov dword ptr [rdx + 32], ecx
    mov ecx, dword ptr [rax + 16]
    mov dword ptr [rdx + 36], ecx
    ret

# Result = value slots 16 to 19 (the first graph input words).
.p2align 4
fn_copy_slots16:
    mov rax, qword ptr [rdx + 8]
    movups xmm0, xmmword ptr [rax + 64]
    movups xmmword ptr [rdx + 32], xmm0
    ret

# seed = seed * 1664525 + 1013904223; the result is left alone.
.p2align 4
fn_seed_step:
    mov eax, dword ptr [rdx + 16]
    imul eax, eax, 1664525
    add eax, 1013904223
    mov dword ptr [rdx + 16], eax
    ret

# Counts its calls in the first node word.
.p2align 4
fn_count_calls:
    inc dword ptr [rdx + 20]
    ret

# Result word 0 = 1.0 when the caller's stack was 16-byte aligned at the call
# (rsp + 8 a multiple of 16 on entry); writes the 32-byte home area, then
# clobbers every register the convention lets a callee destroy.
.p2align 4
fn_clobber_volatile:
    lea rax, [rsp + 8]
    test rax, 15
    jnz 1f
    mov dword ptr [rdx + 32], 0x3F800000
    jmp 2f
1:
    mov dword ptr [rdx + 32], 0
2:
    mov rax, 0x5A5A5A5A5A5A5A5A
    mov qword ptr [rsp + 8], rax
    mov qword ptr [rsp + 16], rax
    mov qword ptr [rsp + 24], rax
    mov qword ptr [rsp + 32], rax
    mov rcx, rax
    mov r8, rax
    mov r9, rax
    mov r10, rax
    mov r11, rax
    pcmpeqd xmm0, xmm0
    pcmpeqd xmm1, xmm1
    pcmpeqd xmm2, xmm2
    pcmpeqd xmm3, xmm3
    pcmpeqd xmm4, xmm4
    pcmpeqd xmm5, xmm5
    mov rdx, rax
    ret

# Saves XMM6 to XMM15 with aligned stores (which fault on a misaligned stack),
# overwrites them, restores them; result word 0 = 1.0.
.p2align 4
fn_save_xmm:
    sub rsp, 168
    movaps xmmword ptr [rsp], xmm6
    movaps xmmword ptr [rsp + 16], xmm7
    movaps xmmword ptr [rsp + 32], xmm8
    movaps xmmword ptr [rsp + 48], xmm9
    movaps xmmword ptr [rsp + 64], xmm10
    movaps xmmword ptr [rsp + 80], xmm11
    movaps xmmword ptr [rsp + 96], xmm12
    movaps xmmword ptr [rsp + 112], xmm13
    movaps xmmword ptr [rsp + 128], xmm14
    movaps xmmword ptr [rsp + 144], xmm15
    pcmpeqd xmm6, xmm6
    pcmpeqd xmm7, xmm7
    pcmpeqd xmm8, xmm8
    pcmpeqd xmm9, xmm9
    pcmpeqd xmm10, xmm10
    pcmpeqd xmm11, xmm11
    pcmpeqd xmm12, xmm12
    pcmpeqd xmm13, xmm13
    pcmpeqd xmm14, xmm14
    pcmpeqd xmm15, xmm15
    movaps xmm6, xmmword ptr [rsp]
    movaps xmm7, xmmword ptr [rsp + 16]
    movaps xmm8, xmmword ptr [rsp + 32]
    movaps xmm9, xmmword ptr [rsp + 48]
    movaps xmm10, xmmword ptr [rsp + 64]
    movaps xmm11, xmmword ptr [rsp + 80]
    movaps xmm12, xmmword ptr [rsp + 96]
    movaps xmm13, xmmword ptr [rsp + 112]
    movaps xmm14, xmmword ptr [rsp + 128]
    movaps xmm15, xmmword ptr [rsp + 144]
    add rsp, 168
    mov dword ptr [rdx + 32], 0x3F800000
    ret
