/* An application linked with engine_ctor_lib.so, whose constructor runs another program. */
void EngineCtorLib(void);

int main(void) {
    EngineCtorLib();
    return 0;
}
