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
