# Graph functions for the render-loop and scheduling tests: Microsoft x64
# convention, rcx = constant pool, rdx = function environment (value area +8,
# seed +16, result +32).
.intel_syntax noprefix
.text

# Result = value slots 20 to 23.
.p2align 4
fn_copy_slots20:
    mov rax, qword ptr [rdx + 8]
    movups xmm0, xmmword ptr [rax + 80]
    movups xmmword ptr [rdx + 32], xmm0
    ret

# Result = value slots 24 to 27.
.p2align 4
fn_copy_slots24:
    mov rax, qword ptr [rdx + 8]
    movups xmm0, xmmword ptr [rax + 96]
    movups xmmword ptr [rdx + 32], xmm0
    ret

# (position x, position y, the seed as an integer, the node width).
.p2align 4
fn_value_position_seed:
    mov rax, qword ptr [rdx + 8]
    mov ecx, dword ptr [rax + 32]
    mov dword ptr [rdx + 32], ecx
    mov ecx, dword ptr [rax + 36]
    mov dword ptr [rdx + 36], ecx
    mov ecx, dword ptr [rdx + 16]
    mov dword ptr [rdx + 40], ecx
    mov ecx, dword ptr [rax + 4]
    mov dword ptr [rdx + 44], ecx
    ret

# Integer words 7, -1, 0x7FC00000, 3, as a function may leave them.
.p2align 4
fn_value_int_words:
    mov dword ptr [rdx + 32], 7
    mov dword ptr [rdx + 36], -1
    mov dword ptr [rdx + 40], 0x7FC00000
    mov dword ptr [rdx + 44], 3
    ret

# (width of bound image 0, height of bound image 1, width of bound image 1, 0).
.p2align 4
fn_value_image_sizes:
    mov rax, qword ptr [rdx + 8]
    mov rax, qword ptr [rax + 56]
    mov ecx, dword ptr [rax + 16]
    mov dword ptr [rdx + 32], ecx
    mov ecx, dword ptr [rax + 84]
    mov dword ptr [rdx + 36], ecx
    mov ecx, dword ptr [rax + 80]
    mov dword ptr [rdx + 40], ecx
    mov dword ptr [rdx + 44], 0
    ret

# fn_log_decode_K: appends K to the log at value slots 201 on (slot 200
# counts the entries) and returns the identity matrix (1, 0, 0, 1).
.macro LOG_DECODE k
.p2align 4
fn_log_decode_\k:
    mov rax, qword ptr [rdx + 8]
    mov ecx, dword ptr [rax + 800]
    mov dword ptr [rax + 804 + rcx * 4], \k
    inc dword ptr [rax + 800]
    mov dword ptr [rdx + 32], 0x3F800000
    mov dword ptr [rdx + 36], 0
    mov dword ptr [rdx + 40], 0
    mov dword ptr [rdx + 44], 0x3F800000
    ret
.endm
LOG_DECODE 0
LOG_DECODE 1
LOG_DECODE 2
LOG_DECODE 3
