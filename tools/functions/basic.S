# First graph functions: Microsoft x64 convention, rcx = constant pool,
# rdx = function environment (constant data +0, value area +8, result +32).
.intel_syntax noprefix
.text

# Does nothing.
fn_ret:
    ret

# Result 0.5: a scalar constant stored into the result area.
.p2align 4
fn_store_result_half:
    mov dword ptr [rdx + 32], 0x3F000000
    ret

# Result = the first float of the blob's constant data.
.p2align 4
fn_result_from_constant_data:
    mov rax, qword ptr [rdx]
    movss xmm0, dword ptr [rax]
    movss dword ptr [rdx + 32], xmm0
    ret

# Result = value slot 16, the first word of the initial values.
.p2align 4
fn_result_from_slot16:
    mov rax, qword ptr [rdx + 8]
    mov eax, dword ptr [rax + 64]
    mov dword ptr [rdx + 32], eax
    ret
