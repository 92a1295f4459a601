/* The contents section goes behind everything else the ready launcher
   loads: after .bss, so the linker gives it a read-only segment of its own,
   the last one by address and by file offset, which nestbox-pack can grow
   over the contents it appends. */
SECTIONS
{
  .nestbox : { KEEP (*(.nestbox)) }
}
INSERT AFTER .bss;
