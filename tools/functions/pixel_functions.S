# Pixel functions for the pixel-function node tests: Microsoft x64
# convention, rcx = constant pool, rdx = function environment (value area +8,
# seed +16, result +32). Value area: position x +32, position y +36, image
# table +56, value slot 16 at +64. Only volatile registers are used.
.intel_syntax noprefix
.text

# (x, y, x * y + slot 16, (seed & 255) / 256).
.p2align 4
fn_pixel_gradient:
    mov rax, qword ptr [rdx + 8]
    movss xmm0, dword ptr [rax + 32]
    movss xmm1, dword ptr [rax + 36]
    movss dword ptr [rdx + 32], xmm0
    movss dword ptr [rdx + 36], xmm1
    movaps xmm2, xmm0
    mulss xmm2, xmm1
    addss xmm2, dword ptr [rax + 64]
    movss dword ptr [rdx + 40], xmm2
    mov r8d, dword ptr [rdx + 16]
    and r8d, 255
    cvtsi2ss xmm3, r8d
    mov r9d, 0x3B800000
    movd xmm4, r9d
    mulss xmm3, xmm4
    movss dword ptr [rdx + 44], xmm3
    ret

# Slot 16 in all four components.
.p2align 4
fn_pixel_slot16:
    mov rax, qword ptr [rdx + 8]
    mov r8d, dword ptr [rax + 64]
    mov dword ptr [rdx + 32], r8d
    mov dword ptr [rdx + 36], r8d
    mov dword ptr [rdx + 40], r8d
    mov dword ptr [rdx + 44], r8d
    ret

# Position x in all four components, then position x set to 0.
.p2align 4
fn_pixel_x_then_zero:
    mov rax, qword ptr [rdx + 8]
    mov r8d, dword ptr [rax + 32]
    mov dword ptr [rdx + 32], r8d
    mov dword ptr [rdx + 36], r8d
    mov dword ptr [rdx + 40], r8d
    mov dword ptr [rdx + 44], r8d
    mov dword ptr [rax + 32], 0
    ret

# The width of bound image 0 (its table entry +16) in all four components.
.p2align 4
fn_pixel_image0_width:
    mov rax, qword ptr [rdx + 8]
    mov rax, qword ptr [rax + 56]
    mov r8d, dword ptr [rax + 16]
    mov dword ptr [rdx + 32], r8d
    mov dword ptr [rdx + 36], r8d
    mov dword ptr [rdx + 40], r8d
    mov dword ptr [rdx + 44], r8d
    ret
