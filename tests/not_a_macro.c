/* A shared library that is no macro plug-in: it exports none of the names. */
int not_a_macro(void)
{
    return 1;
}
