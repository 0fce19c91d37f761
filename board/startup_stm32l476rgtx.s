/* STM32L476 start-up: the vector table g_pfnVectors, Reset_Handler and Default_Handler. */

  .syntax unified
  .cpu cortex-m4
  .thumb

/* Reset: stack pointer, SystemInit, .data copied and .bss cleared one word at a time,
   the library's constructor lists, then main. Were main to return, spin here. */
  .section .text.Reset_Handler, "ax", %progbits
  .global Reset_Handler
  .type Reset_Handler, %function
  .thumb_func
Reset_Handler:
  ldr sp, =_estack
  bl SystemInit

  ldr r0, =_sdata
  ldr r1, =_edata
  ldr r2, =_sidata
copy_data:
  cmp r0, r1
  bhs copy_done
  ldr r3, [r2], #4
  str r3, [r0], #4
  b copy_data
copy_done:

  ldr r0, =_sbss
  ldr r1, =_ebss
  movs r2, #0
zero_bss:
  cmp r0, r1
  bhs zero_done
  str r2, [r0], #4
  b zero_bss
zero_done:

  bl __libc_init_array
  bl main
main_returned:
  b main_returned
  .size Reset_Handler, . - Reset_Handler

/* Any device interrupt that is not overridden (none is, and none is enabled): spin. */
  .section .text.Default_Handler, "ax", %progbits
  .global Default_Handler
  .type Default_Handler, %function
  .thumb_func
Default_Handler:
  b Default_Handler
  .size Default_Handler, . - Default_Handler

/* 16 core entries, then device interrupts 0 to 81 in the reference manual's order.
   Reserved entries hold 0. The core handlers are strong references: a missing one fails
   the link instead of falling back to Default_Handler. */
  .section .isr_vector, "a", %progbits
  .global g_pfnVectors
  .type g_pfnVectors, %object
g_pfnVectors:
  .word _estack                        /* initial stack pointer */
  .word Reset_Handler                  /* reset */
  .word NMI_Handler                    /* non-maskable interrupt */
  .word HardFault_Handler              /* hard fault */
  .word MemManage_Handler              /* memory management fault */
  .word BusFault_Handler               /* bus fault */
  .word UsageFault_Handler             /* usage fault */
  .word 0                              /* reserved */
  .word 0                              /* reserved */
  .word 0                              /* reserved */
  .word 0                              /* reserved */
  .word SVC_Handler                    /* supervisor call */
  .word DebugMon_Handler               /* debug monitor */
  .word 0                              /* reserved */
  .word PendSV_Handler                 /* pendable service */
  .word SysTick_Handler                /* SysTick */
  .word WWDG_IRQHandler                /*  0 */
  .word PVD_PVM_IRQHandler             /*  1 */
  .word TAMP_STAMP_IRQHandler          /*  2 */
  .word RTC_WKUP_IRQHandler            /*  3 */
  .word FLASH_IRQHandler               /*  4 */
  .word RCC_IRQHandler                 /*  5 */
  .word EXTI0_IRQHandler               /*  6 */
  .word EXTI1_IRQHandler               /*  7 */
  .word EXTI2_IRQHandler               /*  8 */
  .word EXTI3_IRQHandler               /*  9 */
  .word EXTI4_IRQHandler               /* 10 */
  .word DMA1_Channel1_IRQHandler       /* 11 */
  .word DMA1_Channel2_IRQHandler       /* 12 */
  .word DMA1_Channel3_IRQHandler       /* 13 */
  .word DMA1_Channel4_IRQHandler       /* 14 */
  .word DMA1_Channel5_IRQHandler       /* 15 */
  .word DMA1_Channel6_IRQHandler       /* 16 */
  .word DMA1_Channel7_IRQHandler       /* 17 */
  .word ADC1_2_IRQHandler              /* 18 */
  .word CAN1_TX_IRQHandler             /* 19 */
  .word CAN1_RX0_IRQHandler            /* 20 */
  .word CAN1_RX1_IRQHandler            /* 21 */
  .word CAN1_SCE_IRQHandler            /* 22 */
  .word EXTI9_5_IRQHandler             /* 23 */
  .word TIM1_BRK_TIM15_IRQHandler      /* 24 */
  .word TIM1_UP_TIM16_IRQHandler       /* 25 */
  .word TIM1_TRG_COM_TIM17_IRQHandler  /* 26 */
  .word TIM1_CC_IRQHandler             /* 27 */
  .word TIM2_IRQHandler                /* 28 */
  .word TIM3_IRQHandler                /* 29 */
  .word TIM4_IRQHandler                /* 30 */
  .word I2C1_EV_IRQHandler             /* 31 */
  .word I2C1_ER_IRQHandler             /* 32 */
  .word I2C2_EV_IRQHandler             /* 33 */
  .word I2C2_ER_IRQHandler             /* 34 */
  .word SPI1_IRQHandler                /* 35 */
  .word SPI2_IRQHandler                /* 36 */
  .word USART1_IRQHandler              /* 37 */
  .word USART2_IRQHandler              /* 38 */
  .word USART3_IRQHandler              /* 39 */
  .word EXTI15_10_IRQHandler           /* 40 */
  .word RTC_Alarm_IRQHandler           /* 41 */
  .word DFSDM1_FLT3_IRQHandler         /* 42 */
  .word TIM8_BRK_IRQHandler            /* 43 */
  .word TIM8_UP_IRQHandler             /* 44 */
  .word TIM8_TRG_COM_IRQHandler        /* 45 */
  .word TIM8_CC_IRQHandler             /* 46 */
  .word ADC3_IRQHandler                /* 47 */
  .word FMC_IRQHandler                 /* 48 */
  .word SDMMC1_IRQHandler              /* 49 */
  .word TIM5_IRQHandler                /* 50 */
  .word SPI3_IRQHandler                /* 51 */
  .word UART4_IRQHandler               /* 52 */
  .word UART5_IRQHandler               /* 53 */
  .word TIM6_DAC_IRQHandler            /* 54 */
  .word TIM7_IRQHandler                /* 55 */
  .word DMA2_Channel1_IRQHandler       /* 56 */
  .word DMA2_Channel2_IRQHandler       /* 57 */
  .word DMA2_Channel3_IRQHandler       /* 58 */
  .word DMA2_Channel4_IRQHandler       /* 59 */
  .word DMA2_Channel5_IRQHandler       /* 60 */
  .word DFSDM1_FLT0_IRQHandler         /* 61 */
  .word DFSDM1_FLT1_IRQHandler         /* 62 */
  .word DFSDM1_FLT2_IRQHandler         /* 63 */
  .word COMP_IRQHandler                /* 64 */
  .word LPTIM1_IRQHandler              /* 65 */
  .word LPTIM2_IRQHandler              /* 66 */
  .word OTG_FS_IRQHandler              /* 67 */
  .word DMA2_Channel6_IRQHandler       /* 68 */
  .word DMA2_Channel7_IRQHandler       /* 69 */
  .word LPUART1_IRQHandler             /* 70 */
  .word QUADSPI_IRQHandler             /* 71 */
  .word I2C3_EV_IRQHandler             /* 72 */
  .word I2C3_ER_IRQHandler             /* 73 */
  .word SAI1_IRQHandler                /* 74 */
  .word SAI2_IRQHandler                /* 75 */
  .word SWPMI1_IRQHandler              /* 76 */
  .word TSC_IRQHandler                 /* 77 */
  .word LCD_IRQHandler                 /* 78 */
  .word 0                             /* 79 reserved */
  .word RNG_IRQHandler                 /* 80 */
  .word FPU_IRQHandler                 /* 81 */
  .size g_pfnVectors, . - g_pfnVectors

/* Every device handler is a weak alias of Default_Handler. */
  .weak WWDG_IRQHandler
  .thumb_set WWDG_IRQHandler, Default_Handler
  .weak PVD_PVM_IRQHandler
  .thumb_set PVD_PVM_IRQHandler, Default_Handler
  .weak TAMP_STAMP_IRQHandler
  .thumb_set TAMP_STAMP_IRQHandler, Default_Handler
  .weak RTC_WKUP_IRQHandler
  .thumb_set RTC_WKUP_IRQHandler, Default_Handler
  .weak FLASH_IRQHandler
  .thumb_set FLASH_IRQHandler, Default_Handler
  .weak RCC_IRQHandler
  .thumb_set RCC_IRQHandler, Default_Handler
  .weak EXTI0_IRQHandler
  .thumb_set EXTI0_IRQHandler, Default_Handler
  .weak EXTI1_IRQHandler
  .thumb_set EXTI1_IRQHandler, Default_Handler
  .weak EXTI2_IRQHandler
  .thumb_set EXTI2_IRQHandler, Default_Handler
  .weak EXTI3_IRQHandler
  .thumb_set EXTI3_IRQHandler, Default_Handler
  .weak EXTI4_IRQHandler
  .thumb_set EXTI4_IRQHandler, Default_Handler
  .weak DMA1_Channel1_IRQHandler
  .thumb_set DMA1_Channel1_IRQHandler, Default_Handler
  .weak DMA1_Channel2_IRQHandler
  .thumb_set DMA1_Channel2_IRQHandler, Default_Handler
  .weak DMA1_Channel3_IRQHandler
  .thumb_set DMA1_Channel3_IRQHandler, Default_Handler
  .weak DMA1_Channel4_IRQHandler
  .thumb_set DMA1_Channel4_IRQHandler, Default_Handler
  .weak DMA1_Channel5_IRQHandler
  .thumb_set DMA1_Channel5_IRQHandler, Default_Handler
  .weak DMA1_Channel6_IRQHandler
  .thumb_set DMA1_Channel6_IRQHandler, Default_Handler
  .weak DMA1_Channel7_IRQHandler
  .thumb_set DMA1_Channel7_IRQHandler, Default_Handler
  .weak ADC1_2_IRQHandler
  .thumb_set ADC1_2_IRQHandler, Default_Handler
  .weak CAN1_TX_IRQHandler
  .thumb_set CAN1_TX_IRQHandler, Default_Handler
  .weak CAN1_RX0_IRQHandler
  .thumb_set CAN1_RX0_IRQHandler, Default_Handler
  .weak CAN1_RX1_IRQHandler
  .thumb_set CAN1_RX1_IRQHandler, Default_Handler
  .weak CAN1_SCE_IRQHandler
  .thumb_set CAN1_SCE_IRQHandler, Default_Handler
  .weak EXTI9_5_IRQHandler
  .thumb_set EXTI9_5_IRQHandler, Default_Handler
  .weak TIM1_BRK_TIM15_IRQHandler
  .thumb_set TIM1_BRK_TIM15_IRQHandler, Default_Handler
  .weak TIM1_UP_TIM16_IRQHandler
  .thumb_set TIM1_UP_TIM16_IRQHandler, Default_Handler
  .weak TIM1_TRG_COM_TIM17_IRQHandler
  .thumb_set TIM1_TRG_COM_TIM17_IRQHandler, Default_Handler
  .weak TIM1_CC_IRQHandler
  .thumb_set TIM1_CC_IRQHandler, Default_Handler
  .weak TIM2_IRQHandler
  .thumb_set TIM2_IRQHandler, Default_Handler
  .weak TIM3_IRQHandler
  .thumb_set TIM3_IRQHandler, Default_Handler
  .weak TIM4_IRQHandler
  .thumb_set TIM4_IRQHandler, Default_Handler
  .weak I2C1_EV_IRQHandler
  .thumb_set I2C1_EV_IRQHandler, Default_Handler
  .weak I2C1_ER_IRQHandler
  .thumb_set I2C1_ER_IRQHandler, Default_Handler
  .weak I2C2_EV_IRQHandler
  .thumb_set I2C2_EV_IRQHandler, Default_Handler
  .weak I2C2_ER_IRQHandler
  .thumb_set I2C2_ER_IRQHandler, Default_Handler
  .weak SPI1_IRQHandler
  .thumb_set SPI1_IRQHandler, Default_Handler
  .weak SPI2_IRQHandler
  .thumb_set SPI2_IRQHandler, Default_Handler
  .weak USART1_IRQHandler
  .thumb_set USART1_IRQHandler, Default_Handler
  .weak USART2_IRQHandler
  .thumb_set USART2_IRQHandler, Default_Handler
  .weak USART3_IRQHandler
  .thumb_set USART3_IRQHandler, Default_Handler
  .weak EXTI15_10_IRQHandler
  .thumb_set EXTI15_10_IRQHandler, Default_Handler
  .weak RTC_Alarm_IRQHandler
  .thumb_set RTC_Alarm_IRQHandler, Default_Handler
  .weak DFSDM1_FLT3_IRQHandler
  .thumb_set DFSDM1_FLT3_IRQHandler, Default_Handler
  .weak TIM8_BRK_IRQHandler
  .thumb_set TIM8_BRK_IRQHandler, Default_Handler
  .weak TIM8_UP_IRQHandler
  .thumb_set TIM8_UP_IRQHandler, Default_Handler
  .weak TIM8_TRG_COM_IRQHandler
  .thumb_set TIM8_TRG_COM_IRQHandler, Default_Handler
  .weak TIM8_CC_IRQHandler
  .thumb_set TIM8_CC_IRQHandler, Default_Handler
  .weak ADC3_IRQHandler
  .thumb_set ADC3_IRQHandler, Default_Handler
  .weak FMC_IRQHandler
  .thumb_set FMC_IRQHandler, Default_Handler
  .weak SDMMC1_IRQHandler
  .thumb_set SDMMC1_IRQHandler, Default_Handler
  .weak TIM5_IRQHandler
  .thumb_set TIM5_IRQHandler, Default_Handler
  .weak SPI3_IRQHandler
  .thumb_set SPI3_IRQHandler, Default_Handler
  .weak UART4_IRQHandler
  .thumb_set UART4_IRQHandler, Default_Handler
  .weak UART5_IRQHandler
  .thumb_set UART5_IRQHandler, Default_Handler
  .weak TIM6_DAC_IRQHandler
  .thumb_set TIM6_DAC_IRQHandler, Default_Handler
  .weak TIM7_IRQHandler
  .thumb_set TIM7_IRQHandler, Default_Handler
  .weak DMA2_Channel1_IRQHandler
  .thumb_set DMA2_Channel1_IRQHandler, Default_Handler
  .weak DMA2_Channel2_IRQHandler
  .thumb_set DMA2_Channel2_IRQHandler, Default_Handler
  .weak DMA2_Channel3_IRQHandler
  .thumb_set DMA2_Channel3_IRQHandler, Default_Handler
  .weak DMA2_Channel4_IRQHandler
  .thumb_set DMA2_Channel4_IRQHandler, Default_Handler
  .weak DMA2_Channel5_IRQHandler
  .thumb_set DMA2_Channel5_IRQHandler, Default_Handler
  .weak DFSDM1_FLT0_IRQHandler
  .thumb_set DFSDM1_FLT0_IRQHandler, Default_Handler
  .weak DFSDM1_FLT1_IRQHandler
  .thumb_set DFSDM1_FLT1_IRQHandler, Default_Handler
  .weak DFSDM1_FLT2_IRQHandler
  .thumb_set DFSDM1_FLT2_IRQHandler, Default_Handler
  .weak COMP_IRQHandler
  .thumb_set COMP_IRQHandler, Default_Handler
  .weak LPTIM1_IRQHandler
  .thumb_set LPTIM1_IRQHandler, Default_Handler
  .weak LPTIM2_IRQHandler
  .thumb_set LPTIM2_IRQHandler, Default_Handler
  .weak OTG_FS_IRQHandler
  .thumb_set OTG_FS_IRQHandler, Default_Handler
  .weak DMA2_Channel6_IRQHandler
  .thumb_set DMA2_Channel6_IRQHandler, Default_Handler
  .weak DMA2_Channel7_IRQHandler
  .thumb_set DMA2_Channel7_IRQHandler, Default_Handler
  .weak LPUART1_IRQHandler
  .thumb_set LPUART1_IRQHandler, Default_Handler
  .weak QUADSPI_IRQHandler
  .thumb_set QUADSPI_IRQHandler, Default_Handler
  .weak I2C3_EV_IRQHandler
  .thumb_set I2C3_EV_IRQHandler, Default_Handler
  .weak I2C3_ER_IRQHandler
  .thumb_set I2C3_ER_IRQHandler, Default_Handler
  .weak SAI1_IRQHandler
  .thumb_set SAI1_IRQHandler, Default_Handler
  .weak SAI2_IRQHandler
  .thumb_set SAI2_IRQHandler, Default_Handler
  .weak SWPMI1_IRQHandler
  .thumb_set SWPMI1_IRQHandler, Default_Handler
  .weak TSC_IRQHandler
  .thumb_set TSC_IRQHandler, Default_Handler
  .weak LCD_IRQHandler
  .thumb_set LCD_IRQHandler, Default_Handler
  .weak RNG_IRQHandler
  .thumb_set RNG_IRQHandler, Default_Handler
  .weak FPU_IRQHandler
  .thumb_set FPU_IRQHandler, Default_Handler
