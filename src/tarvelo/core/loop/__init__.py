"""The engine's training loop: its message system (``extension_core``), the ready-made extensions
(``extension``), loop checkpoints (``checkpoint``) and the loop itself (``helper``)."""
