/*
 * What a Visual C++ runtime needs to know of the std::bad_alloc that
 * visual_cpp_bad_alloc.cpp raises, laid out as Microsoft's compiler lays it
 * out for x64: its vtable and the two functions in it, its run-time type
 * information (for typeid and dynamic_cast in the host), and the throw
 * information that lists the types a handler may catch it as,
 * std::bad_alloc and std::exception.  References within are image-relative
 * offsets (.rva), as x64 has them.
 */

/*
 * Type descriptors (type_info objects): a vtable pointer, left null as only
 * their names are ever compared; a word where the runtime caches the
 * undecorated name, hence writable; the decorated name.
 */
	.data
	.p2align 3
qvx_type_bad_alloc:
	.quad 0
	.quad 0
	.asciz ".?AVbad_alloc@std@@"
	.p2align 3
qvx_type_exception:
	.quad 0
	.quad 0
	.asciz ".?AVexception@std@@"

/*
 * The vtable's two entries, the object in rcx.  The runtime copies and
 * destroys the object without calling either; a host calls what() through
 * it.  The deleting destructor does nothing: the object owns nothing and is
 * never allocated with new.
 */
	.text
qvx_bad_alloc_what:
	movq 8(%rcx), %rax
	ret
qvx_bad_alloc_deleting_destructor:
	movq %rcx, %rax
	ret

	.section .rdata,"dr"

/* The vtable, preceded by its complete object locator. */
	.p2align 3
	.quad qvx_locator_bad_alloc
	.globl qvx_bad_alloc_vtable
qvx_bad_alloc_vtable:
	.quad qvx_bad_alloc_deleting_destructor
	.quad qvx_bad_alloc_what

/*
 * Run-time type information.  Complete object locator: signature (1:
 * image-relative), offset of the vtable in the object, constructor
 * displacement offset, type, class hierarchy, itself.
 */
	.p2align 2
qvx_locator_bad_alloc:
	.long 1, 0, 0
	.rva qvx_type_bad_alloc
	.rva qvx_hierarchy_bad_alloc
	.rva qvx_locator_bad_alloc

/* Class hierarchies: signature, attributes (0: single, non-virtual
 * inheritance), number of classes with the class itself, their array. */
qvx_hierarchy_bad_alloc:
	.long 0, 0, 2
	.rva qvx_bases_bad_alloc
qvx_hierarchy_exception:
	.long 0, 0, 1
	.rva qvx_bases_exception

qvx_bases_bad_alloc:
	.rva qvx_base_bad_alloc
	.rva qvx_base_exception
qvx_bases_exception:
	.rva qvx_base_exception

/*
 * Base class descriptors: type, number of bases it contains, where it lies
 * in the object (member displacement 0; -1: no virtual base), attributes
 * (0x40: it has a class hierarchy descriptor), its class hierarchy.
 */
qvx_base_bad_alloc:
	.rva qvx_type_bad_alloc
	.long 1
	.long 0, -1, 0
	.long 0x40
	.rva qvx_hierarchy_bad_alloc
qvx_base_exception:
	.rva qvx_type_exception
	.long 0
	.long 0, -1, 0
	.long 0x40
	.rva qvx_hierarchy_exception

/*
 * Catchable types: properties (0x10 marks std::bad_alloc), type, where the
 * base lies in the object, the object's size, and its copy constructor (0:
 * copied bitwise, as it owns nothing).
 */
qvx_catchable_bad_alloc:
	.long 0x10
	.rva qvx_type_bad_alloc
	.long 0, -1, 0
	.long 24
	.long 0
qvx_catchable_exception:
	.long 0
	.rva qvx_type_exception
	.long 0, -1, 0
	.long 24
	.long 0

qvx_catchable_types:
	.long 2
	.rva qvx_catchable_bad_alloc
	.rva qvx_catchable_exception

/*
 * The throw information: attributes, destructor (0: none to run), forward
 * compatibility handler (0: none), catchable types.
 */
	.globl qvx_bad_alloc_throw_info
qvx_bad_alloc_throw_info:
	.long 0, 0, 0
	.rva qvx_catchable_types
