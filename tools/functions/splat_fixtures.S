# Graph functions for splat-tree tests: Microsoft x64 convention, rcx =
# constant pool, rdx = function environment (value area +8, seed +16,
# result +32).
.intel_syntax noprefix
.text

# A pattern from value slots 16 to 31, with word 0 = the seed (raw bits),
# word 1 = the repeat index and word 2 = the walk size.
.p2align 4
fn_splat_probe_pattern:
    mov rax, qword ptr [rdx + 8]
    movups xmm0, xmmword ptr [rax + 64]
    movups xmmword ptr [rdx + 32], xmm0
    movups xmm0, xmmword ptr [rax + 80]
    movups xmmword ptr [rdx + 48], xmm0
    movups xmm0, xmmword ptr [rax + 96]
    movups xmmword ptr [rdx + 64], xmm0
    movups xmm0, xmmword ptr [rax + 112]
    movups xmmword ptr [rdx + 80], xmm0
    mov ecx, dword ptr [rdx + 16]
    mov dword ptr [rdx + 32], ecx
    mov ecx, dword ptr [rax + 40]
    mov dword ptr [rdx + 36], ecx
    mov ecx, dword ptr [rax + 44]
    mov dword ptr [rdx + 40], ecx
    ret

# Result word 0 = value slot 32.
.p2align 4
fn_splat_slot32:
    mov rax, qword ptr [rdx + 8]
    mov ecx, dword ptr [rax + 128]
    mov dword ptr [rdx + 32], ecx
    ret

# Result word 0 = value slot 33; the seed steps as seed * 69069 + 1.
.p2align 4
fn_splat_slot33_step_seed:
    mov rax, qword ptr [rdx + 8]
    mov ecx, dword ptr [rax + 132]
    mov dword ptr [rdx + 32], ecx
    mov eax, dword ptr [rdx + 16]
    imul eax, eax, 69069
    add eax, 1
    mov dword ptr [rdx + 16], eax
    ret
